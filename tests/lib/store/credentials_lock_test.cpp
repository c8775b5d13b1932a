#include "lib/store/credentials_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;

// Short enough that a wrong answer shows quickly, with the real stale limit.
constexpr LockTimings k_quick{milliseconds(60'000), milliseconds(300), milliseconds(20)};

// Gives the file a modification time `offset` seconds from now.
void set_mtime(const std::string& path, long offset) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  timeval times[2] = {{now.tv_sec + offset, 0}, {now.tv_sec + offset, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// What a holder of this process writes into the lock file: its process id and the boot id.
std::string holder_line() {
  std::string boot = test::read_file("/proc/sys/kernel/random/boot_id");
  if (!boot.empty() && boot.back() == '\n') boot.pop_back();
  return boot.empty() ? std::to_string(::getpid()) + "\n" : std::to_string(::getpid()) + " " + boot + "\n";
}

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
  auto wait = lock_credentials_unless(dir.path(), [&] { return ++asked == 3; },
                                      {milliseconds(60'000), milliseconds(30'000), milliseconds(10)});
  EXPECT_TRUE(wait.not_needed);
  EXPECT_FALSE(wait.lock);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(std::filesystem::exists(dir / "credentials.lock"));

  held.reset();
  auto free = lock_credentials_unless(dir.path(), [] { return true; }, k_quick);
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

// A lock file that is not a regular file, or cannot be opened, fails at once: no wait, no spin.
TEST(CredentialsLock, OddLockFileFailsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want_suffix;
  };
  const Case k_cases[] = {
      {"directory", [](const std::string& p) { std::filesystem::create_directories(p + "/inside"); },
       ": Is a directory (os error 21)"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"dangling link", [](const std::string& p) { std::filesystem::create_symlink("/nonexistent/x", p); },
       ": Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string lock_path = dir / "credentials.lock";
    c.make(lock_path);
    auto start = std::chrono::steady_clock::now();
    auto wait = lock_credentials_unless(dir.path(), {}, {milliseconds(60'000), milliseconds(20'000), milliseconds(10)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(wait.lock);
    EXPECT_EQ(wait.problem, lock_path + c.want_suffix);
  }
}

// A live holder is never taken over, however old its file looks; a waiter gives up with a text
// that says so.
TEST(CredentialsLock, LiveHolderIsNeverTakenOver) {
  test::TempDir dir;
  const std::string lock_path = dir / "credentials.lock";
  auto held = lock_credentials(dir.path(), k_quick);
  ASSERT_TRUE(held);
  set_mtime(lock_path, -3600);
  auto wait = lock_credentials_unless(dir.path(), {}, k_quick);
  EXPECT_FALSE(wait.lock);
  EXPECT_EQ(wait.problem, lock_path + ": held by another run for more than 0 s");
  EXPECT_TRUE(std::filesystem::exists(lock_path));
}

}  // namespace
}  // namespace velmora
