#include "lib/store/credentials_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/file.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/lock_holder.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using test::as_other_user;
using test::boot_id;
using test::holder_line;
using test::idle_child;
using test::is_zombie;
using test::set_mtime;
using test::start_time;

// Short enough that a wrong answer shows quickly, with the real stale limit.
constexpr LockTimings k_quick{milliseconds(60'000), milliseconds(300), milliseconds(20)};

std::optional<time_t> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

TEST(CredentialsLock, TakenInAFreshHomeAndDeletedOnRelease) {
  test::TempDir dir;
  std::string home = dir / "a/home";
  std::string lock_path = home + "/credentials.lock";
  {
    auto lock = lock_credentials(home, k_quick);
    ASSERT_TRUE(lock);
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(std::filesystem::is_regular_file(lock_path));
    EXPECT_EQ(test::read_file(lock_path), holder_line());

    // Held: a second taker waits and gives up, and the holder's file stays.
    EXPECT_FALSE(lock_credentials(home, k_quick));
    EXPECT_TRUE(std::filesystem::exists(lock_path));
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

TEST(CredentialsLock, MovedFromLockReleasesNothing) {
  test::TempDir dir;
  std::string lock_path = dir / "credentials.lock";
  auto first = lock_credentials(dir.path(), k_quick);
  ASSERT_TRUE(first);
  std::optional<CredentialsLock> second(std::move(*first));
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

// Stale by its time: long unchanged, or dated well ahead of the clock (a clock step back, a
// restored backup).
TEST(CredentialsLock, StaleLockIsTakenOver) {
  for (long offset : {-61L, -3600L, 3600L, 86400L}) {
    SCOPED_TRACE(offset);
    test::TempDir dir;
    std::string lock_path = dir / "credentials.lock";
    test::write_file(lock_path, "left by a dead process");
    set_mtime(lock_path, offset);
    auto before = static_cast<time_t>(test::unix_now());
    {
      auto lock = lock_credentials(dir.path(), k_quick);
      ASSERT_TRUE(lock);
      // A new lock file of our own, not the old one.
      EXPECT_EQ(test::read_file(lock_path), holder_line());
      EXPECT_GE(mtime_of(lock_path).value_or(0), before - 1);
      EXPECT_LE(mtime_of(lock_path).value_or(0), before + 5);
    }
    EXPECT_FALSE(std::filesystem::exists(lock_path));
  }
}

TEST(CredentialsLock, RecentLockMakesTheTakerGiveUpAndLeaveIt) {
  struct Case {
    const char* name;
    long offset;
  };
  const Case k_cases[] = {{"5 s old", -5}, {"50 s old", -50}, {"3 s in the future", 3}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string lock_path = dir / "credentials.lock";
    test::write_file(lock_path, "");
    set_mtime(lock_path, c.offset);
    auto mtime = mtime_of(lock_path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock_credentials(dir.path(), k_quick));
    // It waited out the whole give-up time rather than failing at the first try.
    EXPECT_GE(std::chrono::steady_clock::now() - start, k_quick.give_up_after);
    EXPECT_EQ(mtime_of(lock_path), mtime);
  }
}

TEST(CredentialsLock, WaiterTakesTheLockOnceItIsReleased) {
  test::TempDir dir;
  auto held = lock_credentials(dir.path(), k_quick);
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(150));
    held.reset();
  });
  auto lock = lock_credentials(dir.path(), {milliseconds(60'000), milliseconds(30'000), milliseconds(10)});
  releaser.join();
  EXPECT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::exists(dir / "credentials.lock"));
}

// A waiter whose reason to wait is gone (another run renewed the session) stops without the
// lock, leaves the holder's file alone, and is asked again after each wake.
TEST(CredentialsLock, WaiterStopsOnceTheLockIsNoLongerNeeded) {
  test::TempDir dir;
  auto held = lock_credentials(dir.path(), k_quick);
  ASSERT_TRUE(held);
  int asked = 0;
  auto wait = wait_for_lock(dir.path(), [&] { return ++asked == 3; },
                            {milliseconds(60'000), milliseconds(30'000), milliseconds(10)});
  EXPECT_TRUE(wait.not_needed);
  EXPECT_FALSE(wait.lock);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(std::filesystem::exists(dir / "credentials.lock"));

  held.reset();
  auto free = wait_for_lock(
      dir.path(), [] { return true; }, k_quick);
  EXPECT_FALSE(free.not_needed);  // a free lock is taken without asking
  EXPECT_TRUE(free.lock);
}

TEST(CredentialsLock, CreationFailureGivesNoLockAtOnce) {
  test::TempDir dir;
  test::write_file(dir / "plain", "a file where the home should be");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock_credentials(dir / "plain", {milliseconds(60'000), milliseconds(60'000), milliseconds(10)}));
  // Far below the give-up time: the failure was not taken for a held lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Stalls a taker for a random moment at every step, so that many takers interleave in every
// order the steps allow.
void random_stall(LockStep) {
  static thread_local unsigned state = static_cast<unsigned>(::getpid()) * 2654435761u;
  state = state * 1103515245u + 12345u;
  ::usleep((state >> 16) % 3000);
}

// Many processes at once, over a stale lock file and over none: never two inside at once, and
// each one gets in (the holder's file is gone again at the end).
TEST(CredentialsLock, ExactlyOneHolderUnderForcedInterleavings) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    const std::string lock_path = dir / "credentials.lock";
    if (round % 2 == 0) {
      test::write_file(lock_path, "");
      set_mtime(lock_path, -61);
    }
    const std::string inside = dir / "inside";
    const std::string entries = dir / "entries";
    constexpr int k_takers = 32;
    std::vector<pid_t> children;
    for (int i = 0; i < k_takers; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        LockTimings timings{milliseconds(60'000), milliseconds(30'000), milliseconds(20), &random_stall};
        int code = 0;
        {
          auto lock = lock_credentials(dir.path(), timings);
          if (!lock) ::_exit(3);
          // A second holder would find the marker there.
          int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
          if (fd < 0) code = 4;
          ::close(fd);
          int log = ::open(entries.c_str(), O_CREAT | O_APPEND | O_WRONLY, 0600);
          (void)!::write(log, "x", 1);
          ::close(log);
          ::usleep(2000);
          if (code == 0) ::unlink(inside.c_str());
        }  // released here: _exit runs no destructors
        ::_exit(code);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(test::read_file(entries).size(), static_cast<size_t>(k_takers));
    EXPECT_FALSE(std::filesystem::exists(lock_path));
  }
}

// A lock file that is not this user's own plain file (a directory, a FIFO, a symbolic link,
// another name of some other file) is never waited on: it is removed and the lock made at once,
// and whatever it pointed at is left as it was.
TEST(CredentialsLock, OddLockFileIsReplacedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& elsewhere)> make;
  };
  const Case k_cases[] = {
      {"empty directory", [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); }},
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link",
       [](const std::string& p, const std::string&) { std::filesystem::create_symlink("/nonexistent/x", p); }},
      {"link to a file", [](const std::string& p, const std::string& e) { std::filesystem::create_symlink(e, p); }},
      {"second name of a file",
       [](const std::string& p, const std::string& e) { std::filesystem::create_hard_link(e, p); }},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string lock_path = dir / "credentials.lock";
    const std::string elsewhere = dir / "precious";
    test::write_file(elsewhere, "not a lock\n");
    c.make(lock_path, elsewhere);
    auto start = std::chrono::steady_clock::now();
    {
      auto wait = wait_for_lock(dir.path(), {}, {milliseconds(60'000), milliseconds(20'000), milliseconds(10)});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      ASSERT_TRUE(wait.lock) << wait.problem;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock_path)));
      EXPECT_EQ(test::read_file(lock_path), holder_line());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_path)));
    EXPECT_EQ(test::read_file(elsewhere), "not a lock\n");
  }
}

// What cannot be removed is refused at once, with the file named and why.
TEST(CredentialsLock, OddLockFileThatCannotBeRemovedFailsAtOnce) {
  test::TempDir dir;
  const std::string lock_path = dir / "credentials.lock";
  std::filesystem::create_directories(lock_path + "/inside");
  auto start = std::chrono::steady_clock::now();
  auto wait = wait_for_lock(dir.path(), {}, {milliseconds(60'000), milliseconds(20'000), milliseconds(10)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(wait.lock);
  EXPECT_EQ(wait.problem, lock_path + ": a directory, and it could not be removed (" + lock_path +
                              ": Directory not empty (os error 39))");
  EXPECT_TRUE(std::filesystem::exists(lock_path + "/inside"));
}

// Another user's lock file, even one it holds, in a home that is ours: removed and made ours
// at once.
TEST(CredentialsLock, AnotherUsersHeldLockFileIsReplacedAtOnce) {
  // Acting as another user takes root; this test names that condition rather than pass.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to act as";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0770), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  const std::string lock_path = dir / "credentials.lock";
  const pid_t other = as_other_user([&] {
    int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0664);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
  });
  ASSERT_GT(other, 0) << "the other user's holder did not get ready";
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  auto start = std::chrono::steady_clock::now();
  {
    auto wait = wait_for_lock(dir.path(), {}, {milliseconds(60'000), milliseconds(20'000), milliseconds(10)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(wait.lock) << wait.problem;
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(test::read_file(lock_path), holder_line());
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A lock file whose advisory lock is free and whose line names a process that cannot be its
// holder is taken at once, however new the file: a zombie, a process started at another time
// than the line says, one started after the file was written (an older line, without a start
// time), another user's process. Those cases that need root (`as_root`) or those that do not.
void expect_free_lock_naming_no_live_holder_taken_at_once(bool as_root) {
  const std::string boot = boot_id();
  ASSERT_FALSE(boot.empty());
  struct Case {
    const char* name;
    std::function<std::string(pid_t)> line;
    std::function<pid_t()> process;
    // The lock file's time, from now: before the process started, for an older line that names
    // a process started after it; new for the others.
    long file_age = -1;
    bool needs_root = false;  // to act as another user
  };
  const Case k_cases[] = {
      {.name = "zombie",
       .line = [&](pid_t p) { return fmt::format("{} {} {}\n", p, boot, start_time(p)); },
       .process =
           [] {
             pid_t p = ::fork();
             if (p == 0) ::_exit(0);
             // Not reaped: a zombie until the end of the case.
             EXPECT_TRUE(
                 test::wait_until([p] { return is_zombie(p); }, milliseconds(5'000), "the child to be a zombie"));
             return p;
           }},
      {.name = "pid of another process now",
       .line = [&](pid_t p) { return fmt::format("{} {} 1\n", p, boot); },
       .process = idle_child},
      {.name = "older line, process started after it",
       .line = [&](pid_t p) { return fmt::format("{} {}\n", p, boot); },
       .process = idle_child,
       .file_age = -20},
      {.name = "older line, another user's process",
       .line = [&](pid_t p) { return fmt::format("{} {}\n", p, boot); },
       .process = [] { return as_other_user(); },
       .needs_root = true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root != as_root) continue;
    test::TempDir dir;
    const std::string lock_path = dir / "credentials.lock";
    const pid_t pid = c.process();
    ASSERT_GT(pid, 0);
    test::write_file(lock_path, c.line(pid));
    set_mtime(lock_path, c.file_age);
    auto start = std::chrono::steady_clock::now();
    {
      auto wait = wait_for_lock(dir.path(), {}, {milliseconds(60'000), milliseconds(20'000), milliseconds(10)});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_TRUE(wait.lock) << wait.problem;
      EXPECT_EQ(test::read_file(lock_path), holder_line());
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(CredentialsLock, FreeLockNamingNoLiveHolderIsTakenAtOnce) {
  expect_free_lock_naming_no_live_holder_taken_at_once(false);
}

TEST(CredentialsLock, FreeLockNamingAnotherUsersProcessIsTakenAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: no other user to act as";
  expect_free_lock_naming_no_live_holder_taken_at_once(true);
}

// A line that names this user's live process as it started, or a line that cannot be read (it
// is reported), is judged by the file's time as an unnamed file is: waited on while new, taken
// once stale; never taken for a holder that is gone. Those cases that need root (`as_root`) or
// those that do not.
void expect_free_lock_naming_a_live_process_or_unreadable_waits_its_time(bool as_root) {
  const std::string boot = boot_id();
  ASSERT_FALSE(boot.empty());
  const pid_t live = idle_child();
  ASSERT_GT(live, 0);
  ::usleep(20'000);
  struct Case {
    const char* name;
    std::string line;
    bool needs_root = false;  // for the first process to be this user's
  };
  const Case k_cases[] = {
      {"live process as it started", fmt::format("{} {} {}\n", live, boot, start_time(live))},
      // The first process started long before any file of this test.
      {"older line, live process started before it", fmt::format("1 {}\n", boot), true},
      {"no line end", fmt::format("{} {}", live, boot)},
      {"words", "held by someone\n"},
      {"too many fields", fmt::format("{} {} 1 2 3\n", live, boot)},
      {"negative pid", fmt::format("-{} {}\n", live, boot)},
      {"double space", fmt::format("{}  {}\n", live, boot)},
      {"binary", std::string("\x01\xff\0\n", 4)},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root != as_root) continue;
    for (long age : {-5L, -61L}) {
      SCOPED_TRACE(age);
      test::TempDir dir;
      const std::string lock_path = dir / "credentials.lock";
      test::write_file(lock_path, c.line);
      set_mtime(lock_path, age);
      auto wait = wait_for_lock(dir.path(), {}, k_quick);
      EXPECT_EQ(bool(wait.lock), age == -61L) << wait.problem;
      EXPECT_TRUE(std::filesystem::exists(lock_path));
    }
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST(CredentialsLock, FreeLockNamingALiveProcessOrUnreadableWaitsItsTime) {
  expect_free_lock_naming_a_live_process_or_unreadable_waits_its_time(false);
}

TEST(CredentialsLock, FreeLockWithAnOlderLineNamingAnEarlierLiveProcessWaitsItsTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the first process, which the line names, is root's";
  expect_free_lock_naming_a_live_process_or_unreadable_waits_its_time(true);
}

// A live holder is never taken over, however old its file looks; a waiter gives up with a text
// that says so.
TEST(CredentialsLock, LiveHolderIsNeverTakenOver) {
  test::TempDir dir;
  const std::string lock_path = dir / "credentials.lock";
  auto held = lock_credentials(dir.path(), k_quick);
  ASSERT_TRUE(held);
  set_mtime(lock_path, -3600);
  auto wait = wait_for_lock(dir.path(), {}, k_quick);
  EXPECT_FALSE(wait.lock);
  EXPECT_EQ(wait.problem, lock_path + ": held by another run for more than 0 s");
  EXPECT_TRUE(std::filesystem::exists(lock_path));
}

}  // namespace
}  // namespace velmora
