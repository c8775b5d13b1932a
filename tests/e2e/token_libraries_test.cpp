// The helpers Claude Code runs before its requests stay small: on a fresh session `velmora token`
// maps no network, D-Bus or Unicode library.
#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.hpp"
#include "support/enroll_support.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

TEST(TokenLibrariesEndToEnd, FreshSessionMapsNoLoadedOnFirstUseLibrary) {
  test::TempDir dir;
  const std::string home = dir / "velmora";
  const uint64_t now = test::unix_now();
  const std::string origin = "https://gw.example";
  test::write_credentials(
      home, test::credentials_text(origin, Json{{origin, test::slot_in_file(test::session_record(
                                                             "a.b.c", "r", origin + "/token", now, now + 3600))}}));
  struct Case {
    const char* name;
    const char* storage;  // nullptr: unset, with the session already kept in the file
  };
  for (const Case& c : {Case{"file mode", "file"}, Case{"unset mode", nullptr}}) {
    SCOPED_TRACE(c.name);
    auto options = test::run_options(dir.path(), {{"VELMORA_HOME", home}, {"LD_DEBUG", "files"}}, /*with_bus=*/true);
    if (c.storage) options.env["VELMORA_STORAGE"] = c.storage;
    auto r = test::run_velmora({"token"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.b.c\n");
    // The loader's trace names every library it opens, at start and by dlopen.
    ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "no loader trace:\n" << r.err;
    for (const char* library : {"libcurl", "libsecret", "libglib", "libgio", "libgobject", "libicu"})
      EXPECT_EQ(r.err.find(std::string("file=") + library), std::string::npos) << library << " was mapped";
  }
}

}  // namespace
}  // namespace velmora
