// A keyring daemon that is stopped (SIGSTOP, a hung desktop session) costs a command a few
// seconds, never the D-Bus library's limits, and the failure says which store did not answer.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "support/enroll_support.hpp"
#include "support/keyring.hpp"
#include "support/memory_secret_client.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The process that owns the Secret Service's name on `bus`, as the bus daemon says; 0 when it
// cannot tell.
pid_t secret_service_pid(const std::string& bus) {
  test::RunResult r =
      test::run_program("dbus-send",
                        {"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"},
                        test::run_options("/", {{"DBUS_SESSION_BUS_ADDRESS", bus}}));
  const size_t at = r.out.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(r.out.substr(at + 7)));
}

// Resumes the daemon whatever the test's assertions did.
struct Resume {
  pid_t pid;
  ~Resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

TEST(KeyringStoppedEndToEnd, FreshTokenStatusAndLogoutFailWithinSecondsNamingTheStore) {
  test::PrivateKeyring keyring;
  ASSERT_FALSE(keyring.address().empty()) << "dbus-daemon and gnome-keyring-daemon are needed here";
  test::TempDir dir;
  const std::string origin = "https://gw.example";
  const std::string vhome = dir / "v";
  const uint64_t now = test::unix_now();
  test::write_credentials(vhome, test::credentials_text(origin, Json{{origin, test::slot_in_keyring()}}));
  auto stored = test::secret_tool(
      keyring.address(), {"store", "--label=seeded", "service", test::keyring_service(vhome), "username", origin},
      write_compact(test::session_record("fresh.jwt", "rt", origin + "/token", now, now + 3600)));
  ASSERT_EQ(stored.status, 0) << stored.out;
  auto options =
      test::run_options(dir.path(), {{"VELMORA_HOME", vhome}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  options.timeout_seconds = 40;

  auto before = test::run_velmora({"token"}, options);
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(before.out, "fresh.jwt\n");

  const pid_t daemon = secret_service_pid(keyring.address());
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  Resume resume{daemon};

  const std::string silent = test::silent_secret_service().text;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // all of standard error
  };
  const Case k_cases[] = {
      {{"token"},
       fmt::format("velmora: the session for {} is in the OS secure store, which could not be opened: {}\n", origin,
                   silent)},
      {{"logout"},
       fmt::format("velmora: could not remove the session for {} from the OS secure store: {}\n", origin, silent)},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.args[0]);
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_velmora(c.args, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The slot stays: the secret is still there for when the keyring answers again.
  EXPECT_EQ(test::read_file(vhome + "/credentials.json"),
            test::credentials_text(origin, Json{{origin, test::slot_in_keyring()}}));

  const auto start = std::chrono::steady_clock::now();
  auto status = test::run_velmora({"status"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(fmt::format("  {} (current)\n    the session for {} is in the OS secure store, which could "
                                        "not be opened: {}\n",
                                        origin, origin, silent)),
            std::string::npos)
      << status.out;

  ::kill(daemon, SIGCONT);
  auto after = test::run_velmora({"token"}, options);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "fresh.jwt\n");
}

}  // namespace
}  // namespace velmora
