// A due run is never held up by a lock that nobody holds: a run killed while it made the lock,
// a holder killed and not yet reaped, a lock naming a process that is not its holder, another
// user's lock file in a home that several users may write to.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/lock_holder.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/strace.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::boot_id;
using test::FakeGateway;
using test::idle_child;
using test::is_zombie;
using test::json_answer;
using test::RotatingTokenEndpoint;
using test::RunResult;
using test::seed_due;
using test::TempDir;

std::string lock_path(const TempDir& home) { return test::velmora_home(home) + "/credentials.lock"; }

// A due run renews at once: well within a lock's 60 s, with the next token and nothing said.
void expect_prompt_renewal(const TempDir& home, const RotatingTokenEndpoint& tokens, int refreshes_before) {
  const auto start = std::chrono::steady_clock::now();
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tokens.latest_jwt() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tokens.refreshes(), refreshes_before + 1);
  EXPECT_FALSE(tokens.revoked());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_path(home))));
}

// A run ended by a signal while it makes the lock (at its advisory lock, or at the link that
// puts it in place) leaves no lock behind that the next run would wait for.
TEST(LockHolderEndToEnd, SignalWhileTheLockIsMadeHoldsUpNoLaterRun) {
  struct Case {
    const char* syscall;
    const char* signal;
  };
  const Case k_cases[] = {{"flock", "SIGTERM"}, {"flock", "SIGINT"}, {"flock", "SIGKILL"}, {"linkat", "SIGKILL"}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.signal, c.syscall));
    FakeGateway gw;
    RotatingTokenEndpoint tokens(gw);
    TempDir home;
    seed_due(home, gw);
    RunResult first =
        test::run_program("strace",
                          {"-f", "-o", "/dev/null", "-e", std::string("trace=") + c.syscall, "-e",
                           fmt::format("inject={}:signal={}:when=1", c.syscall, c.signal), VELMORA_BINARY, "token"},
                          test::under_strace(test::file_store_run(home)));
    EXPECT_NE(first.status, 0) << first.err;
    EXPECT_EQ(tokens.refreshes(), 0);
    expect_prompt_renewal(home, tokens, 0);
  }
}

// A holder killed outright whose parent does not reap it stays a zombie, whose id still exists:
// the next due run takes the lock at once all the same.
TEST(LockHolderEndToEnd, HolderKilledAndNotReapedHoldsUpNoLaterRun) {
  FakeGateway gw;
  TempDir home;
  seed_due(home, gw);
  test::HeldRequests held(gw, "/token", json_answer(Json{{"error", "temporarily_unavailable"}}, 503));
  // The renewal runs in the background of a shell that becomes a sleep, which never reaps it.
  const std::string pids = home / "pids";
  std::thread parent([&] {
    test::run_program("sh", {"-c", "\"$1\" token & echo \"$$ $!\" > \"$0\"; exec sleep 120", pids, VELMORA_BINARY},
                      test::file_store_run(home));
  });
  const bool arrived = held.wait_for_arrival(30s);
  pid_t sleeper = 0, holder = 0;
  if (arrived) std::sscanf(test::read_file(pids).c_str(), "%d %d", &sleeper, &holder);
  if (holder > 0) ::kill(holder, SIGKILL);
  const bool zombie = holder > 0 && test::poll_until([&] { return is_zombie(holder); }, 10s, 10ms);
  RotatingTokenEndpoint tokens(gw);
  held.release();
  if (zombie) {
    EXPECT_TRUE(std::filesystem::exists(lock_path(home)));
    expect_prompt_renewal(home, tokens, 0);
    EXPECT_TRUE(is_zombie(holder));
  }
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  parent.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(zombie);
}

// A lock file, not held, whose line names a live process that is not its holder: one whose
// start time differs from the line's, or (an older line without one) that started after the
// file was written.
TEST(LockHolderEndToEnd, LockNamingALiveUnrelatedProcessHoldsUpNoRun) {
  const std::string boot = boot_id();
  ASSERT_FALSE(boot.empty());
  struct Case {
    const char* name;
    bool with_start;
    std::chrono::seconds written_ago;
  };
  const Case k_cases[] = {{"line with another start time", true, 1s}, {"older line", false, 30s}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    RotatingTokenEndpoint tokens(gw);
    TempDir home;
    seed_due(home, gw);
    const pid_t other = idle_child();
    ASSERT_GT(other, 0);
    test::write_file(lock_path(home),
                     c.with_start ? fmt::format("{} {} 1\n", other, boot) : fmt::format("{} {}\n", other, boot));
    std::filesystem::last_write_time(lock_path(home), std::filesystem::file_time_type::clock::now() - c.written_ago);
    expect_prompt_renewal(home, tokens, 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

// A home that the user's group may write to (as the README allows), and another user of the
// group who created credentials.lock there and holds it: a due run replaces it at once.
TEST(LockHolderEndToEnd, AnotherUsersHeldLockInAGroupWritableHomeHoldsUpNoRun) {
  // Acting as another user takes root; this test names that condition rather than pass.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to act as";
  FakeGateway gw;
  RotatingTokenEndpoint tokens(gw);
  TempDir home;
  seed_due(home, gw);
  const std::string dir = test::velmora_home(home);
  // The other user reaches the home through the directories above it.
  for (std::filesystem::path p = dir; p != home.path() && p.has_parent_path(); p = p.parent_path())
    ::chmod(p.parent_path().c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(test::credentials_path(home).c_str(), 0660), 0);
  const std::string lock = lock_path(home);
  // In the home's group, as another user.
  const pid_t other = test::as_other_user([&] {
    const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR, 0664);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
  });
  ASSERT_GT(other, 0) << "the other user's holder did not get ready";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  expect_prompt_renewal(home, tokens, 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace velmora
