// A signal that reaches a renewing run (Ctrl-C sent to the whole process group, a closed
// terminal, a timeout's kill) waits for the renewed session to be saved and the lock released,
// and then ends the run as it would have: the rotated refresh token is never lost.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "lib/store/session.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/spawn.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::RotatingTokenEndpoint;
using test::RunResult;
using test::TempDir;

struct SignalCase {
  const char* name;
  int sig;
};
const SignalCase k_signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

// Sends `sig` to the run whose process id is in `pid_file` one second into its first refresh,
// whose answer then comes a second later.
RotatingTokenEndpoint::Options signal_mid_refresh(const std::string& pid_file, int sig, std::atomic<int>& sent) {
  RotatingTokenEndpoint::Options o;
  o.delay = 1s;
  o.on_refresh = [pid_file, sig, &sent] {
    if (sent != 0) return;
    std::this_thread::sleep_for(1s);
    const pid_t pid = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
    if (::kill(pid, sig) == 0) ++sent;
  };
  return o;
}

// `velmora token` as a process whose id is written to `pid_file` first (the shell execs it, so the
// status is the binary's own). No core file for SIGQUIT.
RunResult token_run(const std::string& pid_file, const test::RunOptions& options) {
  return test::run_program("sh", {"-c", "echo $$ > \"$0\"; ulimit -c 0; exec \"$1\" token", pid_file, VELMORA_BINARY},
                           options);
}

TEST(RenewalSignalEndToEnd, SignalDuringTheRefreshEndsTheRunAfterTheSave) {
  for (const auto& c : k_signals) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    TempDir scratch;
    std::atomic<int> sent{0};
    RotatingTokenEndpoint tokens(gw, signal_mid_refresh(scratch / "pid", c.sig, sent));
    test::seed_due(home, gw);

    RunResult killed = token_run(scratch / "pid", test::file_store_run(home));
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(killed.status, 128 + c.sig) << killed.err;
    EXPECT_EQ(killed.out, "");
    EXPECT_EQ(killed.err, "");
    // Saved before the run ended, and nothing of the run is left: no lock, no temporary file.
    Json slot = test::read_credentials(home)["sessions"][gw.origin()];
    EXPECT_EQ(slot["jwt"], "jwt-1");
    EXPECT_EQ(slot["refresh_token"], "rt-1");
    EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});

    test::expect_next_token(home, tokens, "jwt-1", 1);
  }
}

// The trace on standard error goes to a pipe whose reader leaves while the refresh is in flight:
// the trace line of the answer meets the closed pipe, and the run ends by SIGPIPE only after the
// save, as a signal from outside would end it.
TEST(RenewalSignalEndToEnd, TracePipeClosedDuringTheRefreshEndsTheRunAfterTheSave) {
  FakeGateway gw;
  TempDir home;
  TempDir scratch;
  int trace_pipe[2];
  ASSERT_EQ(::pipe2(trace_pipe, O_CLOEXEC), 0);
  std::atomic<int> reader{trace_pipe[0]};
  RotatingTokenEndpoint::Options o;
  o.on_refresh = [&reader] {
    if (int fd = reader.exchange(-1); fd >= 0) ::close(fd);
  };
  RotatingTokenEndpoint tokens(gw, o);
  test::seed_due(home, gw);

  const std::string out_path = scratch / "out";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  test::SpawnOptions spawn_options;
  const auto options = test::file_store_run(home, {{"VELMORA_LOG", "debug"}});
  spawn_options.env = test::run_environment(options);
  spawn_options.dir = options.home;
  spawn_options.in = in;
  spawn_options.out = out;
  spawn_options.err = trace_pipe[1];
  // As a shell starts it: this test process ignores SIGPIPE.
  spawn_options.before_exec = [] { ::signal(SIGPIPE, SIG_DFL); };
  const pid_t pid = test::spawn(VELMORA_BINARY, {"token"}, spawn_options).pid;
  ::close(trace_pipe[1]);
  ::close(out);
  ::close(in);
  ASSERT_GT(pid, 0);
  const int status = test::status_code(test::reap(pid));
  if (int fd = reader.exchange(-1); fd >= 0) ::close(fd);

  EXPECT_EQ(status, 128 + SIGPIPE);
  EXPECT_EQ(tokens.refreshes(), 1);
  EXPECT_EQ(test::read_file(out_path), "");
  Json slot = test::read_credentials(home)["sessions"][gw.origin()];
  EXPECT_EQ(slot["jwt"], "jwt-1");
  EXPECT_EQ(slot["refresh_token"], "rt-1");
  EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});

  test::expect_next_token(home, tokens, "jwt-1", 1);
}

// In keyring mode the secure store's client has a worker thread that does not hold signals back:
// a signal it receives waits for the save all the same.
TEST(RenewalSignalEndToEnd, KeyringSessionIsSavedBeforeTheSignalEndsTheRun) {
  auto bus = test::test_bus_address();
  if (!bus) GTEST_SKIP() << "no private Secret Service for this run (make test starts one)";
  for (const auto& c : k_signals) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir dir;
    TempDir scratch;
    const std::string home = dir / "velmora";
    const std::string service = test::keyring_service(home);
    std::atomic<int> sent{0};
    RotatingTokenEndpoint tokens(gw, signal_mid_refresh(scratch / "pid", c.sig, sent));
    const uint64_t now = test::unix_now();
    ASSERT_TRUE(test::keyring_store(
        service, gw.origin(),
        write_compact(test::session_record("jwt-0", "rt-0", gw.url("/token"), now - 3000, now + 600))));
    test::write_credentials(home, test::credentials_text(gw.origin(), Json{{gw.origin(), test::slot_in_keyring()}}));
    auto options = test::run_options(dir.path(), {{"VELMORA_HOME", home}}, /*with_bus=*/true);

    RunResult killed = token_run(scratch / "pid", options);
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(killed.status, 128 + c.sig) << killed.err;
    EXPECT_EQ(killed.out, "");
    auto secret = test::keyring_lookup(service, gw.origin());
    ASSERT_TRUE(secret.has_value());
    auto stored = session_from_json(*secret);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->refresh_token, "rt-1");
    EXPECT_EQ(test::dir_listing(home), std::vector<std::string>{"credentials.json"});

    RunResult next = test::run_velmora({"token"}, options);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "jwt-1\n");
    EXPECT_EQ(tokens.refreshes(), 1);
    EXPECT_EQ(tokens.refused(), 0);
  }
}

}  // namespace
}  // namespace velmora
