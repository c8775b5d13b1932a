#include "lib/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/fs.hpp"
#include "lib/output.hpp"
#include "lib/url.hpp"

namespace velmora {

namespace {

// Where the trace goes, settled at the first look.
struct TraceSink {
  bool enabled = false;
  int file = -1;       // VELMORA_LOG_FILE, open for appending; -1: standard error
  bool timed = false;  // each line carries its time (a file or a terminal)
  TraceClock::time_point started;
};

TraceSink open_sink() {
  TraceSink sink;
  const char* level = std::getenv("VELMORA_LOG");
  if (!level || std::string_view(level) != "debug") return sink;
  sink.enabled = true;
  sink.started = TraceClock::now();
  if (const char* path = std::getenv("VELMORA_LOG_FILE"); path && *path) {
    // Close-on-exec: the browser started for the sign-in must not write into it.
    sink.file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (sink.file < 0)
      print_err(fmt::format("velmora: VELMORA_LOG_FILE: {}; the trace goes to standard error\n",
                            os_error_text(path, errno)));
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

void trace_write(std::string_view text) {
  const TraceSink& s = sink();
  if (s.file >= 0) {
    write_line(s.file, fmt::format("velmora[debug]: {} [{}] {}\n", trace_elapsed_text(trace_ms_since(s.started)),
                                   ::getpid(), text));
    return;
  }
  std::string line = s.timed
                         ? fmt::format("velmora[debug]: {} {}\n", trace_elapsed_text(trace_ms_since(s.started)), text)
                         : fmt::format("velmora[debug]: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string trace_elapsed_text(long long ms) {
  if (ms < 0) ms = 0;
  return fmt::format("+{}.{:03}s", ms / 1000, ms % 1000);
}

TraceClock::time_point trace_start() { return trace_enabled() ? TraceClock::now() : TraceClock::time_point{}; }

long long trace_ms_since(TraceClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TraceClock::now() - start).count();
}

std::string trace_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "(unparsable URL)";
  Url shown = std::move(*parsed);
  shown.username.clear();
  shown.password.clear();
  shown.fragment.reset();
  if (shown.query && !shown.query->empty()) {
    std::string query;
    std::string_view rest = *shown.query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (!query.empty()) query += '&';
      // A pair without "=" is all value.
      auto eq = pair.find('=');
      query += eq == std::string_view::npos ? std::string_view("\u2026") : pair.substr(0, eq);
      if (eq != std::string_view::npos) query += "=\u2026";
    }
    shown.query = std::move(query);
  }
  return shown.href();
}

}  // namespace velmora
