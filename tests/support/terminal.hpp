#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/runner.hpp"

namespace velmora::test {

enum class Terminal { yes, no };

// One run of the built binary that the test talks to while it runs. With Terminal::yes its
// standard input and error are a pseudo-terminal `columns` wide and 24 rows high whose
// controlling process it is
// (so Ctrl-C typed there reaches it as a person's would); with Terminal::no they are pipes.
// Standard output is a pipe either way. The environment is the runner's clean one (RunOptions).
class LiveRun {
 public:
  LiveRun(const std::vector<std::string>& args, const RunOptions& options, Terminal terminal,
          unsigned short columns = 80);
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Waits until standard error holds `text` (and returns true), the run ends, or `limit` passes.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit);
  // Types `bytes` at the terminal ("\x03" is Ctrl-C).
  void type(std::string_view bytes);
  // Sends `signal` to the process.
  void send(int signal);
  // Makes the terminal `columns` wide, as a person resizing the window does (the run gets SIGWINCH).
  void resize(unsigned short columns);
  // Waits for the end (killing the run after `limit`): `err` is all that standard error
  // received, exactly as a terminal got it ("\r\n" line ends on a terminal), `out` the pipe.
  RunResult finish(std::chrono::seconds limit = std::chrono::seconds(60));

  // Standard error so far.
  const std::string& err() const { return m_err; }

 private:
  void pump(std::chrono::milliseconds wait);
  pid_t m_pid = -1;
  int m_err_fd = -1;
  int m_in_fd = -1;  // the terminal's master side, or the pipe to standard input
  int m_out_fd = -1;
  bool m_err_open = true;
  bool m_out_open = true;
  std::string m_err;
  std::string m_out;
  int m_status = -1;
};

// What a terminal shows after receiving `bytes`: "\r" returns to the start of the line, "\x1b[K"
// clears from there to its end, "\n" (and "\r\n") ends a line; other escape sequences (colours)
// are dropped. Lines joined with "\n", each ended by one.
std::string rendered_screen(std::string_view bytes);

// One failure as a person meets it: what to run, and the hint it must bring.
struct HintScenario {
  std::vector<std::string> args;
  RunOptions options;
  std::string failure_start;  // how the failure line begins
  std::string hint;           // the whole hint line
};

// Keeps what a scenario needs (gateways, proxies, keyrings) alive while it runs.
using Keep = std::vector<std::shared_ptr<void>>;

template <class T, class... Args>
T& keep(Keep& kept, Args&&... args) {
  auto p = std::make_shared<T>(std::forward<Args>(args)...);
  kept.push_back(p);
  return *p;
}

// One row of a table of hint scenarios: `make` sets the scenario up in a fresh home, keeping
// in `Keep` whatever must outlive it.
struct HintCase {
  const char* name;
  std::function<HintScenario(Keep&, const TempDir&)> make;
};

// For each case: on a terminal the failure line is followed by the hint as the last line; on a
// pipe the same failure line is the last line and no hint follows.
void expect_hints_on_terminal_only(std::span<const HintCase> cases);

// One command line refused as a usage error: the error it names and the hint a terminal gets
// below the usage ("" for none).
struct UsageErrorCase {
  std::vector<std::string> args;
  std::string error;
  std::string hint;
};

// For each case run with `options`: exit status 2 and nothing on standard output; on a
// terminal the error, the usage and then the hint; on a pipe the same without the hint.
void expect_usage_hints_on_terminal_only(std::span<const UsageErrorCase> cases, const RunOptions& options);

}  // namespace velmora::test
