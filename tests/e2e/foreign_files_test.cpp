// A credentials.json or a home that another user owns, or that others may write to, is refused
// by every command: nothing of it is used or printed, nothing is sent and nothing is changed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;
using test::TempDir;

constexpr uid_t k_other_uid = 65534;

struct Case {
  const char* name;
  bool home;    // the home directory is changed, else credentials.json
  uid_t owner;  // k_other_uid, or 0 for the test's own user
  mode_t mode;
};

std::string reason(const Case& c) {
  if (c.owner != 0)
    return fmt::format("it belongs to another user (uid {}; this user is uid {})", c.owner, ::geteuid());
  return fmt::format("other users may write to it (mode {:04o})", c.mode);
}

struct Stat {
  uid_t owner;
  mode_t mode;
  friend bool operator==(const Stat&, const Stat&) = default;
};

Stat stat_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_uid, st.st_mode & 07777};
}

// Seeds a session (fresh, or due so that a renewal would be sent), makes the file or the home
// foreign as `c` says, and runs every command there: each fails with the one message and
// leaves everything as it was.
void expect_refused_by_every_command(const Case& c) {
  SCOPED_TRACE(c.name);
  FakeGateway gw;
  for (const int64_t left : {int64_t{3000}, int64_t{60}}) {
    SCOPED_TRACE(left);
    TempDir home;
    test::seed_file_session(home, gw.origin(),
                            test::session_ending_in("their.jwt", "their-rt", gw.url("/token"), 3600, left));
    const std::string dir = test::velmora_home(home);
    const std::string target = c.home ? dir : test::credentials_path(home);
    ASSERT_EQ(::chown(target.c_str(), c.owner == 0 ? ::geteuid() : c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    const std::string before = test::read_file(test::credentials_path(home));
    const Stat dir_before = stat_of(dir), file_before = stat_of(test::credentials_path(home));
    const std::string expected = fmt::format("velmora: {}: not used, since {}\n", target, reason(c));

    const std::vector<std::vector<std::string>> k_commands = {
        {"token"},  {"otel-headers"},    {"status"}, {"models"},
        {"logout"}, {"logout", "--all"}, {"enroll"}, {"login", gw.origin(), "--no-browser"}};
    for (const auto& args : k_commands) {
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
      RunResult r = test::run_velmora(args, test::file_store_run(home));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, expected);
      EXPECT_EQ(r.err.find("their"), std::string::npos);
    }
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_EQ(test::read_file(test::credentials_path(home)), before);
    EXPECT_EQ(stat_of(dir), dir_before);
    EXPECT_EQ(stat_of(test::credentials_path(home)), file_before);
    EXPECT_EQ(test::dir_listing(dir), std::vector<std::string>{"credentials.json"});
    // Back to the test's own, so that the directory is removed as usual.
    ::chown(target.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
}

TEST(ForeignFiles, AnotherUsersFileOrHomeIsRefusedByEveryCommand) {
  // Giving a file away takes root; this test names that condition rather than pass.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: files cannot be given to another user";
  const Case k_cases[] = {
      {"credentials.json of another user", false, k_other_uid, 0600},
      {"home of another user", true, k_other_uid, 0700},
      {"home of another user, open to all", true, k_other_uid, 0777},
  };
  for (const auto& c : k_cases) expect_refused_by_every_command(c);
}

TEST(ForeignFiles, FileOrHomeThatOthersMayWriteIsRefusedByEveryCommand) {
  const Case k_cases[] = {
      {"credentials.json writable by all", false, 0, 0666},
      {"credentials.json writable by others only", false, 0, 0602},
      {"home writable by all", true, 0, 0777},
      {"home writable by all, sticky", true, 0, 01777},
  };
  for (const auto& c : k_cases) expect_refused_by_every_command(c);
}

TEST(ForeignFiles, GroupWritableFileAndHomeAreUsed) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), test::session_ending_in("own.jwt", "rt", gw.url("/token"), 3600, 3000));
  ASSERT_EQ(::chmod(test::velmora_home(home).c_str(), 0770), 0);
  ASSERT_EQ(::chmod(test::credentials_path(home).c_str(), 0660), 0);
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "own.jwt\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velmora
