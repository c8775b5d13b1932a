#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// The debug trace that VELMORA_LOG=debug writes to standard error, one line per event, each
// beginning "velmora[debug]: ". It never carries a secret: callers pass origins, paths, URLs
// with their user information and query values withheld, sizes, times and outcomes, never a
// token, a code or a header value.
//
// VELMORA_LOG_FILE=<path> (with VELMORA_LOG=debug) sends the lines to that file instead,
// appended (created with mode 0600), each written at once, so that runs tracing into one file at
// the same time keep their lines whole; standard error is then left to the person. A file that
// cannot be opened, or is not a regular file or terminal of the user's own that others cannot
// write (a symbolic link is not followed, a FIFO not waited on), is said once on standard error,
// which takes the trace instead.
//
// Lines in a file begin with the wall-clock time in UTC and carry the time since the run
// started and the process id ("2027-01-04T16:30:32.123Z velmora[debug]: +0.012s [4242] …"),
// lines on a terminal the two times alone; so do the details for support that only these traces
// carry (times of sessions also in UTC, the device answer's lifetimes). Lines on any other
// standard error carry no times and none of those details. Every line, wherever it goes, has
// the escapes of trace_write().

// Whether VELMORA_LOG is exactly "debug". The environment is read at the first call only, so
// every later check is a load and a test. The run's clock starts at that first call.
bool trace_enabled();

// Whether the trace goes to standard error (tracing on, no VELMORA_LOG_FILE taking it): what
// is drawn on the terminal must then make room for its lines.
bool trace_on_stderr();

// Whether the trace lines carry times (a file or a terminal takes them), and with them the
// details for support that a trace read elsewhere never had.
bool trace_timed();

// Writes one trace line holding `raw` (callers check trace_enabled() first), with its control
// and invisible characters escaped as terminal_safe() escapes them, line feeds included.
void trace_write(std::string_view raw);

// A time since the start of the run as trace lines show it: "+0.012s".
std::string trace_elapsed_text(long long ms);

// A session's time as the trace shows it: the epoch seconds, and in a timed trace the UTC time
// beside them ("1800000000 (2027-01-15T08:00:00Z)").
std::string trace_epoch(uint64_t secs_since_epoch);

// Formats and writes one trace line when tracing is on. The arguments are evaluated either
// way: pass what is already at hand, and guard anything costly with trace_enabled().
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  if (trace_enabled()) trace_write(fmt::format(format, std::forward<Args>(args)...));
}

using TraceClock = std::chrono::steady_clock;

// The start of a traced duration; the clock is read only when tracing is on.
TraceClock::time_point trace_start();

// Whole milliseconds since `start`.
long long trace_ms_since(TraceClock::time_point start);

}  // namespace velmora
