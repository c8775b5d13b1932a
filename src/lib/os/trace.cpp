#include "lib/os/trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>

#include "lib/base/escapes.hpp"
#include "lib/base/output.hpp"
#include "lib/base/time_text.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/os/own_file.hpp"

namespace velmora {

namespace {

// Where the trace goes, settled at the first look.
struct TraceSink {
  bool enabled = false;
  int file = -1;       // VELMORA_LOG_FILE, open for appending; -1: standard error
  bool timed = false;  // each line carries its time (a file or a terminal)
  TraceClock::time_point started;
};

// Why open_trace_file's open(2) of `path` failed with `err`.
std::string why_not_opened(const char* path, int err) {
  struct stat st {};
  if (err == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    return fmt::format("{}: not used, since it is a symbolic link", lossy_utf8(path));
  // A FIFO without a reader, a socket, a device without its driver.
  if (err == ENXIO) return fmt::format("{}: not a regular file", lossy_utf8(path));
  return os_error_text(path, err);
}

// `path` opened for appending, or why it is not used. Opening neither follows a symbolic link
// nor waits (a FIFO that nobody reads would hang an apiKeyHelper run); what it opened must be a
// regular file or a terminal of the user's own that other users cannot write, so the trace
// never lands in another user's file. Close-on-exec: the browser started for the sign-in must
// not write into it.
std::expected<int, std::string> open_trace_file(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(why_not_opened(path, errno));
  auto refuse = [fd](std::string why) {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(os_error_text(path, errno));
  if (!S_ISREG(st.st_mode) && (!S_ISCHR(st.st_mode) || !::isatty(fd)))
    return refuse(fmt::format("{}: not a regular file", lossy_utf8(path)));
  if (auto own = check_own(path, st.st_uid, st.st_mode); !own) return refuse(own.error().message);
  // A terminal's writes wait as standard error's do, rather than fail halfway.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(os_error_text(path, errno));
  return fd;
}

TraceSink open_sink() {
  TraceSink sink;
  const char* level = std::getenv("VELMORA_LOG");
  if (!level || std::string_view(level) != "debug") return sink;
  sink.enabled = true;
  sink.started = TraceClock::now();
  if (const char* path = nonempty_env("VELMORA_LOG_FILE")) {
    auto opened = open_trace_file(path);
    if (opened)
      sink.file = *opened;
    else
      print_err(velmora_line(fmt::format("VELMORA_LOG_FILE: {}; the trace goes to standard error", opened.error())));
  }
  sink.timed = sink.file >= 0 || stderr_is_terminal();
  return sink;
}

const TraceSink& sink() {
  static const TraceSink s = open_sink();
  return s;
}

// One write for the whole line: appends of a few hundred bytes land whole, between the lines
// of other runs.
void write_line(int fd, std::string_view line) {
  // A short write is carried on from where it stopped; any failure but EINTR drops the rest of the
  // line silently, so tracing does not fail the run.
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool trace_enabled() { return sink().enabled; }

bool trace_on_stderr() { return sink().enabled && sink().file < 0; }

bool trace_timed() { return sink().enabled && sink().timed; }

void trace_write(std::string_view raw) {
  const TraceSink& s = sink();
  // Whatever a line quotes (an address as typed, a path, libcurl's words on a certificate) is
  // read on a terminal in the end, so it is rendered as outside text is; each line stays one.
  const std::string text = escaped(raw, SIZE_MAX);
  if (!s.timed) {
    std::string line = fmt::format("velmora[debug]: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  // The two clocks read together: the offset orders the run's lines whatever the wall clock does.
  const long long offset = trace_ms_since(s.started);
  const std::string when = utc_ms_text(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (s.file >= 0) {
    write_line(s.file,
               fmt::format("{} velmora[debug]: {} [{}] {}\n", when, trace_elapsed_text(offset), ::getpid(), text));
    return;
  }
  std::string line = fmt::format("{} velmora[debug]: {} {}\n", when, trace_elapsed_text(offset), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string trace_elapsed_text(long long ms) {
  // The padding keeps the milliseconds a true fraction: 12045 gives "+12.045s".
  if (ms < 0) ms = 0;
  return fmt::format("+{}.{:03}s", ms / 1000, ms % 1000);
}

std::string trace_epoch(uint64_t secs_since_epoch) {
  if (!trace_timed()) return fmt::format("{}", secs_since_epoch);
  return fmt::format("{} ({})", secs_since_epoch, utc_text(secs_since_epoch));
}

// With tracing off this is the clock's epoch, so a duration measured from it means nothing outside
// a trace line.
TraceClock::time_point trace_start() { return trace_enabled() ? TraceClock::now() : TraceClock::time_point{}; }

long long trace_ms_since(TraceClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TraceClock::now() - start).count();
}

}  // namespace velmora
