#include "lib/store/credentials_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/utf8.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/fs_watch.hpp"
#include "lib/os/own_file.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/leftovers.hpp"
#include "lib/store/storage_mode.hpp"

namespace velmora {

namespace {

// Whether `path` names the file open as `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

CredentialsLock::~CredentialsLock() {
  if (m_fd < 0) return;
  // Only our own file: a run of an older version that judged it stale may have put its own in
  // its place.
  if (same_file(m_fd, m_path)) ::unlink(m_path.c_str());
  ::close(m_fd);
}

namespace {

// More than a few seconds ahead of the clock: no holder at work dates its file so.
constexpr std::chrono::seconds k_future_slack{5};

// A lock file's time says it was left behind: unchanged for longer than `age`, or dated in the
// future (a clock step back, a restored backup), where it would otherwise look new for ever.
bool stale_by_time(const struct stat& st, std::chrono::milliseconds age) {
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto since = std::chrono::system_clock::now() - modified;
  return since > age || since < -k_future_slack;
}

// This boot's id, or empty when the system does not tell it.
const std::string& boot_id() {
  static const std::string id = [] {
    auto text = read_text_file("/proc/sys/kernel/random/boot_id", 4096);
    std::string s = text && *text ? std::move(**text) : std::string();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.size() > 64 || s.find_first_of(" \n") != std::string::npos) s.clear();
    return s;
  }();
  return id;
}

// The kernel's name of the first process id namespace, which a line without one means.
constexpr std::string_view k_first_pid_namespace = "pid:[4026531836]";

// This process's process id namespace ("pid:[4026531836]"), or empty when the system does not
// tell it. A process id means nothing outside its namespace (a container's run is pid 1 there).
const std::string& pid_namespace() {
  static const std::string name = [] {
    char buf[64];
    const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return name;
}

// A holder names itself in the lock file, "{pid} {boot id}\n", and a holder outside the first
// process id namespace adds " {namespace}", so that a waiter can tell a holder that died from a
// run that takes no advisory lock (which leaves the file empty and may still be renewing). A
// failed write leaves the file empty: it is then judged by its time.
void name_holder(int fd) {
  std::string line = boot_id().empty() ? fmt::format("{}", ::getpid()) : fmt::format("{} {}", ::getpid(), boot_id());
  if (!boot_id().empty() && !pid_namespace().empty() && pid_namespace() != k_first_pid_namespace)
    line += fmt::format(" {}", pid_namespace());
  line += '\n';
  (void)!::pwrite(fd, line.data(), line.size(), 0);
}

// Whether the lock file open as `fd` names a holder that is gone: its process no longer
// exists, or it ran before this boot. A holder named in another process id namespace took the
// advisory lock that is now free, and its id cannot be looked up here: gone too. An empty
// file, or any other content, names none.
bool holder_gone(int fd) {
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf || buf[n - 1] != '\n') return false;
  const std::string_view line(buf, static_cast<size_t>(n) - 1);
  const size_t space = line.find(' ');
  const std::string_view pid_text = line.substr(0, space);
  std::string_view boot = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  std::string_view holder_namespace = k_first_pid_namespace;
  if (const size_t second = boot.find(' '); second != std::string_view::npos) {
    holder_namespace = boot.substr(second + 1);
    boot = boot.substr(0, second);
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  if (!boot.empty() && !boot_id().empty() && boot != boot_id()) return true;
  if (!pid_namespace().empty() && holder_namespace != pid_namespace()) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One try at the lock file.
enum class Try { taken, held, failed };

struct TryResult {
  Try outcome;
  int fd = -1;
  std::string problem;
  bool cannot_create = false;
};

TryResult try_lock(const std::string& path, const LockTimings& timings) {
  auto pause = [&](LockStep step) {
    if (timings.pause) timings.pause(step);
  };
  // The file's existence is the lock for runs of older versions; the advisory lock on it tells a
  // live holder from a file left behind.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    pause(LockStep::created);
    // Ours from birth; a taker that opened it meanwhile lets go at once.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (same_file(fd, path)) {
      name_holder(fd);
      return {Try::taken, fd, {}, false};
    }
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  if (errno != EEXIST) return {Try::failed, -1, os_error_text(path, errno), true};

  fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {Try::held, -1, {}, false};  // released meanwhile: try again
    return {Try::failed, -1, os_error_text(path, errno), false};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Try::failed, -1, fmt::format("{}: not a regular file", lossy_utf8(path)), false};
  }
  pause(LockStep::opened);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return {Try::held, -1, {}, false};  // a live holder
  }
  pause(LockStep::locked);
  // No live process holds it: a holder that has just released it, one of an older version, or
  // one that died. A holder that named itself and is gone is taken over at once; a file that
  // names none only once stale by its time. The advisory lock makes the taker one.
  if (!same_file(fd, path) || ::fstat(fd, &st) != 0 || !(holder_gone(fd) || stale_by_time(st, timings.stale_after))) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  pause(LockStep::taking_over);
  if (::ftruncate(fd, 0) != 0 || ::futimens(fd, nullptr) != 0 || !same_file(fd, path)) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  name_holder(fd);
  return {Try::taken, fd, {}, false};
}

}  // namespace

std::optional<CredentialsLock> lock_credentials(const std::string& home, LockTimings timings) {
  return lock_credentials_unless(home, {}, timings).lock;
}

LockWait lock_credentials_unless(const std::string& home, const std::function<bool()>& no_longer_needed,
                                 LockTimings timings) {
  if (create_directories(home)) ::chmod(home.c_str(), 0700);
  std::string path = join_path(home, "credentials.lock");
  const auto start = std::chrono::steady_clock::now();
  // Asked once at first, then when the lock was released (a renewal may have just ended) and
  // now and then otherwise: each asking reads the credentials again.
  bool ask = true;
  for (unsigned waits = 0;; ++waits) {
    TryResult t = try_lock(path, timings);
    if (t.outcome == Try::taken) {
      // Before anything reads the sessions under the lock.
      UntakenSessions untaken = adopt_leftovers(home);
      return LockWait{CredentialsLock(std::move(path), t.fd), false, {}, false, std::move(untaken)};
    }
    if (t.outcome == Try::failed) return LockWait{std::nullopt, false, std::move(t.problem), t.cannot_create, {}};
    if (std::chrono::steady_clock::now() - start > timings.give_up_after)
      return LockWait{std::nullopt, false,
                      fmt::format("{}: held by another run for more than {} s", lossy_utf8(path),
                                  std::chrono::duration_cast<std::chrono::seconds>(timings.give_up_after).count()),
                      false, {}};
    if ((ask || waits % 10 == 0) && no_longer_needed && no_longer_needed())
      return LockWait{std::nullopt, true, {}, false, {}};
    // Parallel helpers queue here behind one renewal: retry as soon as the holder releases the
    // lock, and at the latest after the retry interval. Never a busy loop.
    ask = wait_for_removal(path, timings.retry_every);
  }
}

Result<void> update_credentials(const std::string& home,
                                const std::function<Result<bool>(Credentials&)>& change) {
  // A bad storage setting is reported before the lock makes anything in the home.
  if (auto mode = storage_mode_from_env(); !mode) return std::unexpected(mode.error());
  // Before the lock, which would make another user's home 0700 and leave a file in it.
  if (auto own = check_own_path(home); !own) return std::unexpected(own.error());
  auto wait = lock_credentials_unless(home, {});
  // A lock that cannot even be made (read-only home, no permission) means the save below fails
  // with its own text; any other reason to have no lock is reported as it is.
  if (!wait.lock && !wait.cannot_create) return failure(std::move(wait.problem));
  auto credentials = open_credentials(home);
  if (!credentials) return std::unexpected(credentials.error());
  auto changed = change(*credentials);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) {
    retire(std::move(*credentials));
    return {};
  }
  auto saved = save_credentials(*credentials);
  retire(std::move(*credentials));
  return saved;
}

}  // namespace velmora
