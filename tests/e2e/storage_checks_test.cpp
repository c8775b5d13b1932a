// What every command checks before it makes anything: the storage setting, and for a sign-in,
// that the home can hold the session it would bring.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;
using test::TempDir;

// Every path under `dir`, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(StorageChecksEndToEnd, BadStorageSettingIsReportedBeforeAnythingIsMade) {
  FakeGateway gw;
  const std::vector<std::vector<std::string>> k_commands = {
      {"token"},
      {"token", "--gateway", gw.origin()},
      {"otel-headers"},
      {"models"},
      {"status"},
      {"logout"},
      {"logout", "--all"},
      {"logout", "--gateway", gw.origin()},
      {"login", gw.origin(), "--no-browser"},
      {"enroll", "--no-browser"},
      {"enroll", gw.origin(), "--no-browser"},
      {"enroll", "--global", gw.origin(), "--no-browser"},
  };
  for (bool seeded : {false, true}) {
    for (const auto& args : k_commands) {
      SCOPED_TRACE(fmt::format("{}{}", fmt::join(args, " "), seeded ? ", due session stored" : ", no home yet"));
      TempDir home;
      // Due, so that a run that went on would take the lock.
      if (seeded) test::seed_due(home, gw);
      const auto before = tree(home.path());
      RunResult r = test::run_velmora(args, test::file_store_run(home, {{"VELMORA_STORAGE", "Keyring"}}));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "velmora: VELMORA_STORAGE=Keyring: expected keyring or file\n");
      EXPECT_EQ(tree(home.path()), before);
    }
  }
  EXPECT_TRUE(gw.requests().empty());
}

// The unshare forms tried in turn: plain (root), then inside a user namespace.
const std::vector<std::vector<std::string>> k_unshare_forms = {
    {"-m", "--propagation", "private"},
    {"-r", "-m", "--propagation", "private"},
};

// Runs the binary with `args` in a private mount namespace in which `dir` is a read-only bind of
// itself; status 90 when the mount could not be made.
RunResult run_with_read_only(const std::vector<std::string>& form, const std::string& dir,
                             const std::vector<std::string>& args, const test::RunOptions& options) {
  std::vector<std::string> full = form;
  full.insert(full.end(), {"sh", "-c",
                           "d=$1; shift; mount --bind \"$d\" \"$d\" && mount -o remount,bind,ro \"$d\" || exit 90\n"
                           "exec \"$@\"",
                           "velmora-test", dir, VELMORA_BINARY});
  full.insert(full.end(), args.begin(), args.end());
  return test::run_program("unshare", full, options);
}

// The first form in which a read-only bind can be made here; nullopt when none can.
const std::optional<std::vector<std::string>>& read_only_form() {
  static const std::optional<std::vector<std::string>> form = [] -> std::optional<std::vector<std::string>> {
    for (const auto& f : k_unshare_forms) {
      TempDir dir;
      std::vector<std::string> full = f;
      full.insert(full.end(), {"sh", "-c",
                               "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                               "! touch \"$1/probe\" 2>/dev/null",
                               "velmora-test", dir.path()});
      if (test::run_program("unshare", full, test::RunOptions{dir.path(), {}, {}, 20, false}).status == 0) return f;
    }
    return std::nullopt;
  }();
  return form;
}

TEST(StorageChecksEndToEnd, SignInIntoAHomeThatCannotBeWrittenSendsNothing) {
  const auto& form = read_only_form();
  if (!form) GTEST_SKIP() << "no private mount namespace can be made here (unshare -m and unshare -r -m both fail)";
  struct Case {
    const char* name;
    const char* home;    // under the read-only directory
    const char* failed;  // the path the failure names, under it too
    std::optional<std::string> storage;
  };
  const Case k_cases[] = {
      {"read-only home, file storage", "", "/credentials.json", "file"},
      {"read-only home, storage unset", "", "/credentials.json", std::nullopt},
      {"home to be made in a read-only directory", "/config/velmora", "/config", "file"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir run_home;
    TempDir read_only;
    const std::string home = read_only.path() + c.home;
    std::map<std::string, std::optional<std::string>> env = {{"VELMORA_HOME", home}, {"VELMORA_STORAGE", c.storage}};
    RunResult r = run_with_read_only(*form, read_only.path(), {"login", gw.origin(), "--no-browser"},
                                     test::file_store_run(run_home, env));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("velmora: {}{}: Read-only file system (os error 30)\n", read_only.path(), c.failed));
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_TRUE(tree(read_only.path()).empty());
  }
}

// The check makes a missing home to try it, and takes away what it made: a sign-in that ends
// before the save leaves no directory behind.
TEST(StorageChecksEndToEnd, SignInThatEndsEarlyLeavesNoHomeBehind) {
  FakeGateway gw;
  gw.answer("/token", test::json_answer(Json{{"error", "access_denied"}}, 400));
  TempDir run_home;
  TempDir parent;
  const std::string home = parent / "config/velmora";
  RunResult r = test::run_velmora({"login", gw.origin(), "--no-browser"},
                                  test::file_store_run(run_home, {{"VELMORA_HOME", home}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("velmora: sign-in was denied at the gateway\n")) << r.err;
  EXPECT_EQ(gw.requests_to("/device").size(), 1u);
  EXPECT_TRUE(tree(parent.path()).empty());
}

}  // namespace
}  // namespace velmora
