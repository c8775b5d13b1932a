/*
 * Checks the rule that a file or home is used only if it belongs to the effective user and others
 * have no write permission. The first test feeds owner and mode values straight to the check, the
 * second goes through real paths, and the last follows the rule through the readers of
 * credentials. That last test first proves the files readable, then changes one mode, so the
 * refusals come from the mode alone.
 */
#include "lib/os/own_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/store/credentials.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/credentials_save.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

// No file is touched here: "/p" only supplies the path for the messages, and owner and mode are
// plain arguments.
TEST(OwnFile, OwnerMustBeThisUserAndOthersMustNotWrite) {
  const uint32_t me = ::geteuid();
  const uint32_t other = me + 1;
  struct Case {
    const char* name;
    uint32_t owner;
    uint32_t mode;
    std::string failure;  // empty: used
  };
  // The deciding bit is 0002: 0660 passes and 0602 fails, and the sticky bit does not excuse it.
  // The owner is judged first, so another user's 0666 file is reported for its owner. Messages
  // show the mode without the file type, so S_IFDIR | 01777 reads 1777.
  const Case k_cases[] = {
      {"private file", me, S_IFREG | 0600, ""},
      {"readable by all", me, S_IFREG | 0644, ""},
      {"group-writable", me, S_IFREG | 0660, ""},
      {"group-writable home", me, S_IFDIR | 02770, ""},
      {"writable by all", me, S_IFREG | 0666, "/p: not used, since other users may write to it (mode 0666)"},
      {"writable by others alone", me, S_IFREG | 0602, "/p: not used, since other users may write to it (mode 0602)"},
      {"sticky home open to all", me, S_IFDIR | 01777, "/p: not used, since other users may write to it (mode 1777)"},
      {"another user's", other, S_IFREG | 0600,
       fmt::format("/p: not used, since it belongs to another user (uid {}; this user is uid {})", other, me)},
      {"another user's, open to all", other, S_IFREG | 0666,
       fmt::format("/p: not used, since it belongs to another user (uid {}; this user is uid {})", other, me)},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own(c.owner, c.mode), c.failure.empty());
    EXPECT_EQ(test::error_of(check_own("/p", c.owner, c.mode)), c.failure.empty() ? "(succeeded)" : c.failure);
  }
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, so "/p", that character and the colon
  // make the six bytes compared.
  EXPECT_EQ(test::error_of(check_own("/p\xFF", other, 0600)).substr(0, 6), "/p\uFFFD:");
}

TEST(OwnFile, MissingPathPasses) {
  test::TempDir dir;
  // A path that does not exist has no owner or mode to object to, so a first run can go on to
  // create it.
  EXPECT_TRUE(check_own_path(dir / "missing").has_value());
  EXPECT_TRUE(check_own_path(dir.path()).has_value());
}

// The quick reader leaves such a file to the full reader, which refuses it with its reason, and
// a renewal's look under the lock does not take it either.
TEST(OwnFile, EveryReaderOfCredentialsRefusesWhatOthersMayWrite) {
  struct Case {
    const char* name;
    bool home;
    mode_t mode;
  };
  const Case k_cases[] = {{"file", false, 0666}, {"home", true, 0777}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string home = dir / "velmora";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const std::string path = home + "/credentials.json";
    test::write_file(path,
                     "{\n  \"current\": \"https://a.example\",\n  \"sessions\": {\n    \"https://a.example\": {\n"
                     "      \"storage\": \"file\",\n      \"jwt\": \"j\",\n      \"token_endpoint\": \"t\",\n"
                     "      \"issued_at\": 1,\n      \"expires_at\": 2\n    }\n  }\n}");
    test::ScopedEnv env;
    env.set("VELMORA_STORAGE", "file");
    // Both must succeed before the chmod; otherwise the refusals below could stem from malformed
    // content.
    ASSERT_TRUE(quick_credentials(home).has_value());
    ASSERT_TRUE(SlotRewrite::open(home, "https://a.example").has_value());

    const std::string target = c.home ? home : path;
    // chmod sets the exact mode, whereas one passed at creation would be cut by the umask.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    EXPECT_FALSE(quick_credentials(home).has_value());
    // The content reader looks at the file alone: open_credentials has looked at the home.
    EXPECT_EQ(quick_credentials_content(path).has_value(), c.home);
    EXPECT_FALSE(SlotRewrite::open(home, "https://a.example").has_value());
    // The message names whichever of the two was opened up, with its mode as four octal digits,
    // such as 0777 for the home.
    EXPECT_EQ(test::error_of(open_credentials(home)),
              fmt::format("{}: not used, since other users may write to it (mode {:04o})", target, c.mode));
    ::chmod(target.c_str(), 0700);
  }
}

}  // namespace
}  // namespace velmora
