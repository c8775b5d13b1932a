#include "lib/store/credentials_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/ascii.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/fs_watch.hpp"
#include "lib/os/own_file.hpp"
#include "lib/os/signal_hold.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/storage_mode.hpp"
#include "lib/store/store_files.hpp"
#include "lib/store/unsaved_renewals.hpp"

namespace velmora {

namespace {

// Whether `path` names the file open as `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat a {
  }, b{};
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

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Whether a waiter asks for the process's effective user too, which takes a second file.
enum class WithUser { no, yes };

// What a waiter needs of /proc/{pid}/stat: the state (field 3), the start time in clock ticks
// since boot (field 22, as written), and with WithUser::yes its effective user. The errno when it
// cannot be read.
struct ProcStat {
  char state = '?';
  std::string start;
  uid_t uid = 0;
};

std::expected<ProcStat, int> proc_stat_fields(pid_t pid, WithUser with_user) {
  const std::string dir = fmt::format("/proc/{}", pid);
  const int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  const int read_errno = errno;
  ::close(fd);
  if (n <= 0) return std::unexpected(n < 0 ? read_errno : ESRCH);
  // The effective user, from the status file: /proc/{pid} itself belongs to root once a process
  // has changed its user.
  unsigned long uids[2] = {0, 0};
  if (with_user == WithUser::yes) {
    auto status = read_text_file(dir + "/status", 1 << 16);
    if (!status || !*status) return std::unexpected(ESRCH);
    const size_t uid_at = (*status)->find("\nUid:");
    if (uid_at == std::string::npos) return std::unexpected(EIO);
    const char* p = (*status)->data() + uid_at + 5;
    const char* last = (*status)->data() + (*status)->size();
    for (auto& u : uids) {
      while (p < last && (*p == ' ' || *p == '\t')) ++p;
      auto [end, ec] = std::from_chars(p, last, u);
      if (ec != std::errc()) return std::unexpected(EIO);
      p = end;
    }
  }
  // The name (field 2) is in parentheses and may hold anything, parentheses and spaces too.
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::unexpected(EIO);
  std::string_view rest = text.substr(close + 2);
  ProcStat out;
  out.uid = static_cast<uid_t>(uids[1]);
  for (int field = 3; field <= 22; ++field) {
    const size_t space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (field == 3) out.state = value.empty() ? '?' : value[0];
    if (field == 22) out.start = std::string(value);
    if (space == std::string_view::npos) {
      if (field < 22) return std::unexpected(EIO);
      break;
    }
    rest.remove_prefix(space + 1);
  }
  if (!all_digits(out.start)) return std::unexpected(EIO);
  return out;
}

// The wall-clock second at which a process with start time `ticks` began; nullopt when the
// boot time is not known.
std::optional<uint64_t> process_start_seconds(std::string_view ticks) {
  static const std::optional<uint64_t> boot = []() -> std::optional<uint64_t> {
    auto text = read_text_file("/proc/stat", 1 << 20);
    if (!text || !*text) return std::nullopt;
    const std::string& s = **text;
    const size_t at = s.find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    uint64_t value = 0;
    const char* first = s.data() + at + 7;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
    if (ec != std::errc() || end == first) return std::nullopt;
    return value;
  }();
  const long hz = ::sysconf(_SC_CLK_TCK);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), value);
  if (!boot || hz <= 0 || ec != std::errc()) return std::nullopt;
  return *boot + value / static_cast<uint64_t>(hz);
}

// This process's start time in clock ticks since boot, field 22 of /proc/self/stat; empty when
// the system does not tell it.
const std::string& start_time() {
  static const std::string ticks = [] {
    auto fields = proc_stat_fields(::getpid(), WithUser::no);
    return fields ? std::string(fields->start) : std::string();
  }();
  return ticks;
}

// A holder names itself in the lock file, "{pid} {boot id} {start time}\n", and a holder outside
// the first process id namespace adds " {namespace}" before the start time, so that a waiter can
// tell a holder that died (or whose id now belongs to another process) from a run that takes no
// advisory lock (which leaves the file empty and may still be renewing). Lines of older runs,
// "{pid} {boot id}\n" with or without the namespace, are read as before.
std::string holder_line() {
  if (boot_id().empty()) return fmt::format("{}\n", ::getpid());
  std::string line = fmt::format("{} {}", ::getpid(), boot_id());
  if (!pid_namespace().empty() && pid_namespace() != k_first_pid_namespace) line += fmt::format(" {}", pid_namespace());
  if (!start_time().empty()) line += fmt::format(" {}", start_time());
  line += '\n';
  return line;
}

// Writes the holder line from the start of `fd` and cuts the file to it: the line is there
// before the old content goes, so the file is never empty on the way.
bool name_holder(int fd) {
  const std::string line = holder_line();
  return ::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()) &&
         ::ftruncate(fd, static_cast<off_t>(line.size())) == 0;
}

// What the lock file names.
enum class Holder { none, unreadable, alive, gone };

// Whether the process `pid` can be the holder that wrote the file: it exists, is not a zombie, is
// this user's, and started when the line says (or, for a line without a start time, no later
// than the file was written). Such a process with the advisory lock free has let go of it or
// never held it: the file is still judged by its time, as before.
bool holder_process_alive(pid_t pid, std::string_view start, const struct stat& lock_st) {
  if (pid == ::getpid()) return false;  // this process holds no lock it would wait for
  auto fields = proc_stat_fields(pid, WithUser::yes);
  if (!fields) {
    if (fields.error() == ENOENT || fields.error() == ESRCH) return false;
    // No /proc to read: whether the id is in use is all that can be told.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
  }
  if (fields->state == 'Z' || fields->state == 'X') return false;
  if (fields->uid != ::geteuid()) return false;
  if (!start.empty()) return fields->start == start;
  // A process that started after the file was last written cannot have written it.
  const auto started = process_start_seconds(fields->start);
  return !started || *started <= static_cast<uint64_t>(lock_st.st_mtim.tv_sec) + 1;
}

// What the lock file open as `fd` names: a holder that is gone, one that may be alive, none (an
// empty file), or a line that cannot be read. A holder named in another process id namespace or
// of another boot took the advisory lock that is now free, and its id cannot be looked up here:
// gone too.
Holder named_holder(int fd, const struct stat& st) {
  char buf[160];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n == 0) return Holder::none;
  if (n < 0) return Holder::unreadable;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return Holder::unreadable;
  std::string_view line = text.substr(0, newline);
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
    if (line.empty()) return Holder::unreadable;
  }
  if (fields.empty() || fields.size() > 4) return Holder::unreadable;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid);
  if (ec != std::errc() || end != fields[0].data() + fields[0].size() || pid <= 0) return Holder::unreadable;
  std::string_view boot = fields.size() > 1 ? fields[1] : std::string_view();
  std::string_view holder_namespace = k_first_pid_namespace;
  std::string_view start;
  for (size_t i = 2; i < fields.size(); ++i) {
    if (fields[i].starts_with("pid:[") && holder_namespace == k_first_pid_namespace && start.empty())
      holder_namespace = fields[i];
    else if (all_digits(fields[i]) && start.empty())
      start = fields[i];
    else
      return Holder::unreadable;
  }
  if (!boot.empty() && !boot_id().empty() && boot != boot_id()) return Holder::gone;
  if (!pid_namespace().empty() && holder_namespace != pid_namespace()) return Holder::gone;
  return holder_process_alive(pid, start, st) ? Holder::alive : Holder::gone;
}

// A lock file whose holder line cannot be read is judged by its time, like an empty one, and
// said once.
void report_unreadable_line(const std::string& path) {
  static bool said = false;
  trace("credentials.lock: {}: its holder line cannot be read; it is judged by its time", lossy_utf8(path));
  if (said || !stderr_is_terminal()) return;
  said = true;
  print_err(warning_line(fmt::format("{}: its holder line cannot be read; it counts as left behind once it is 60 s old",
                                     lossy_utf8(path))));
}

// One try at the lock file.
enum class Try { taken, held, again, failed };

struct TryResult {
  Try outcome;
  int fd = -1;
  std::string problem;
  bool cannot_create = false;
};

// Errors of creating the file that say only that this way of creating it is not available here.
bool unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT || err == EPERM || err == EMLINK ||
         err == ENOSYS;
}

// Makes the lock file with its holder line in it from the first moment: an unnamed file in the
// home is named and locked, then linked into place. Where the file system cannot make unnamed
// files or links, the file is created in place with signals held until it is named.
TryResult create_lock(const std::string& home, const std::string& path, const LockTimings& timings) {
  auto pause = [&](LockStep step) {
    if (timings.pause) timings.pause(step);
  };
  int fd = ::open(home.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    if (!name_holder(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      return {Try::failed, -1, os_error_text(path, err), true};
    }
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      pause(LockStep::created);
      return {Try::taken, fd, {}, false};
    }
    const int err = errno;
    ::close(fd);
    if (err == EEXIST) return {Try::held, -1, {}, false};
    if (!unsupported(err)) return {Try::failed, -1, os_error_text(path, err), true};
  } else if (!unsupported(errno)) {
    return {Try::failed, -1, os_error_text(path, errno), true};
  }

  // Created empty and named at once: a signal that comes in between waits until it is named.
  SignalHold hold;
  fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {Try::held, -1, {}, false};
    return {Try::failed, -1, os_error_text(path, errno), true};
  }
  (void)name_holder(fd);
  pause(LockStep::created);
  // Ours from birth; a taker that opened it meanwhile lets go at once, as the holder it names is alive.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (same_file(fd, path)) return {Try::taken, fd, {}, false};
  ::close(fd);
  return {Try::held, -1, {}, false};
}

// What is wrong with a lock file, when it is not this user's own regular file with one name.
std::optional<std::string> oddity(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid())
    return fmt::format("it belongs to another user (uid {}; this user is uid {})", st.st_uid, ::geteuid());
  if (st.st_nlink != 1) return fmt::format("it has {} names", st.st_nlink);
  return std::nullopt;
}

// Removes the odd lock file `st` (what `odd` says) from the home when the home is this user's,
// so that a lock of ours takes its place at once. Our runs remove such a file only under an
// advisory lock on the home itself and only while the name still stands for that very file, so
// that a lock one of them has made meanwhile is never removed by another.
TryResult remove_odd(const std::string& home, const std::string& path, const struct stat& st, const std::string& odd) {
  auto refused = [&](std::string_view why) {
    return TryResult{Try::failed, -1, fmt::format("{}: {}, and {}", lossy_utf8(path), odd, why), false};
  };
  struct stat home_st {};
  if (::lstat(home.c_str(), &home_st) != 0 || !S_ISDIR(home_st.st_mode) || home_st.st_uid != ::geteuid())
    return refused("the home is not this user's to remove it from");
  const int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return refused(fmt::format("it could not be removed ({})", os_error_text(home, errno)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > give_up) {
      const int err = errno;
      ::close(dir);
      return refused(fmt::format("it could not be removed ({})", os_error_text(home, err)));
    }
    ::usleep(20'000);
  }
  struct stat now {};
  TryResult result{Try::again, -1, {}, false};
  if (::fstatat(dir, k_lock_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino) {
    if (::unlinkat(dir, k_lock_name, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) == 0)
      trace("credentials.lock: {}: removed", odd);
    else
      result = refused(fmt::format("it could not be removed ({})", os_error_text(path, errno)));
  }
  ::close(dir);  // and with it the lock on the home
  return result;
}

TryResult try_lock(const std::string& home, const std::string& path, const LockTimings& timings) {
  auto pause = [&](LockStep step) {
    if (timings.pause) timings.pause(step);
  };
  // The file's existence is the lock for runs of older versions; the advisory lock on it tells a
  // live holder from a file left behind.
  if (TryResult made = create_lock(home, path, timings); made.outcome != Try::held) return made;

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {Try::again, -1, {}, false};  // released meanwhile
    return {Try::failed, -1, os_error_text(path, errno), false};
  }
  // Another user's file, a link or anything but a plain file is never waited on.
  if (auto odd = oddity(st)) return remove_odd(home, path, st, *odd);

  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {Try::again, -1, {}, false};
    return {Try::failed, -1, os_error_text(path, errno), false};
  }
  if (::fstat(fd, &st) != 0 || oddity(st)) {
    ::close(fd);
    return {Try::again, -1, {}, false};  // replaced meanwhile: judged anew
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
  if (!same_file(fd, path) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  const Holder holder = named_holder(fd, st);
  if (holder == Holder::unreadable) report_unreadable_line(path);
  if (holder != Holder::gone && !stale_by_time(st, timings.stale_after)) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  pause(LockStep::taking_over);
  if (!name_holder(fd) || ::futimens(fd, nullptr) != 0 || !same_file(fd, path)) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  return {Try::taken, fd, {}, false};
}

}  // namespace

std::optional<CredentialsLock> lock_credentials(const std::string& home, LockTimings timings) {
  return wait_for_lock(home, {}, timings).lock;
}

LockWait wait_for_lock(const std::string& home, const std::function<bool()>& no_longer_needed, LockTimings timings) {
  if (create_directories(home)) ::chmod(home.c_str(), 0700);
  std::string path = lock_file_in(home);
  const auto start = std::chrono::steady_clock::now();
  // Asked once at first, then when the lock was released (a renewal may have just ended) and
  // now and then otherwise: each asking reads the credentials again.
  bool ask = true;
  // A file removed or replaced under the try is tried again at once, but never in a busy loop.
  unsigned agains = 0;
  for (unsigned waits = 0;; ++waits) {
    TryResult t = try_lock(home, path, timings);
    if (t.outcome == Try::taken) {
      // Before anything reads the sessions under the lock.
      UnsavedRenewals unsaved = adopt_unsaved_renewals(home);
      return LockWait{CredentialsLock(std::move(path), t.fd), false, {}, false, std::move(unsaved)};
    }
    if (t.outcome == Try::failed) return LockWait{std::nullopt, false, std::move(t.problem), t.cannot_create, {}};
    if (t.outcome == Try::again) {
      if (++agains < 100) continue;
      agains = 0;
    }
    if (std::chrono::steady_clock::now() - start > timings.give_up_after)
      return LockWait{std::nullopt,
                      false,
                      fmt::format("{}: held by another run for more than {} s", lossy_utf8(path),
                                  std::chrono::duration_cast<std::chrono::seconds>(timings.give_up_after).count()),
                      false,
                      {}};
    if ((ask || waits % 10 == 0) && no_longer_needed && no_longer_needed())
      return LockWait{std::nullopt, true, {}, false, {}};
    // Parallel helpers queue here behind one renewal: retry as soon as the holder releases the
    // lock, and at the latest after the retry interval. Never a busy loop.
    ask = wait_for_removal(path, timings.retry_every);
  }
}

Result<void> update_credentials(const std::string& home, const std::function<Result<bool>(Credentials&)>& change,
                                PendingLeft* pending_left) {
  // A bad storage setting is reported before the lock makes anything in the home.
  VELMORA_TRY(storage_mode_from_env());
  // Before the lock, which would make another user's home 0700 and leave a file in it.
  VELMORA_TRY(check_own_path(home));
  // Pending deletions wait until the change is saved: a store that does not answer costs its
  // few seconds once.
  auto wait = wait_for_lock(home, {}, {});
  // A lock that cannot even be made (read-only home, no permission) means the save below fails
  // with its own text; any other reason to have no lock is reported as it is.
  if (!wait.lock && !wait.cannot_create) return failure(std::move(wait.problem));
  auto credentials = VELMORA_TRY(open_credentials(home));
  auto changed = VELMORA_TRY(change(credentials));
  if (!changed) {
    drop_without_freeing(std::move(credentials));
    return {};
  }
  auto saved = save_credentials(credentials);
  // Entries replaced by the change are deleted only now that what replaced them is saved.
  if (saved) {
    PendingLeft left = delete_pending_entries(credentials);
    if (pending_left) *pending_left = std::move(left);
  }
  drop_without_freeing(std::move(credentials));
  return saved;
}

}  // namespace velmora
