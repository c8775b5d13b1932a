/*
 * Drives a live run of the tool on a pseudo-terminal or on pipes, and checks that hints appear
 * only on a terminal. A LiveRun starts the child in its constructor, wait_for and finish read its
 * streams through pump into two growing strings, and finish reaps it and gives the result.
 * rendered_screen turns the terminal's bytes into the text a user would see, which the
 * expectations compare with a piped run of the same arguments.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/cli.hpp"
#include "support/spawn.hpp"

namespace velmora::test {

namespace {

// The runner's clean environment (see RunOptions), with a terminal type.
std::vector<std::string> clean_env(const RunOptions& options) {
  std::vector<std::string> env = run_environment(options);
  // Any TERM entry of the caller counts, even nullopt, so a test can run the tool with no terminal
  // type at all.
  if (!options.env.contains("TERM")) env.push_back("TERM=xterm");
  return env;
}

// Reads what is there; false once the other side has closed.
bool read_into(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  // A terminal whose last user has gone reads EIO.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

// Standard output is a pipe in both modes, so it can be told apart from error output even when the
// child has a terminal.
LiveRun::LiveRun(const std::vector<std::string>& args, const RunOptions& options, Terminal terminal,
                 unsigned short columns) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions spawn_options;
  spawn_options.env = clean_env(options);
  spawn_options.dir = options.home;
  // Applied after the terminal has taken the standard streams, so it overrides the terminal for
  // output only.
  spawn_options.out = out_pipe[1];
  if (terminal == Terminal::yes) {
    spawn_options.terminal = true;
    spawn_options.terminal_columns = columns;
    Spawned child = spawn(VELMORA_BINARY, args, spawn_options);
    if (child.pid < 0) throw std::runtime_error("forkpty failed");
    m_pid = child.pid;
    m_err_fd = child.terminal;
    // One descriptor serves both ways: what is typed goes in where the error output comes out.
    m_in_fd = child.terminal;
  } else {
    int err_pipe[2], in_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    spawn_options.in = in_pipe[0];
    spawn_options.err = err_pipe[1];
    spawn_options.own_group = true;
    m_pid = spawn(VELMORA_BINARY, args, spawn_options).pid;
    if (m_pid < 0) throw std::runtime_error("fork failed");
    close(err_pipe[1]);
    close(in_pipe[0]);
    m_err_fd = err_pipe[0];
    m_in_fd = in_pipe[1];
  }
  close(out_pipe[1]);
  m_out_fd = out_pipe[0];
}

LiveRun::~LiveRun() {
  // A negative status means finish has not reaped the child. It is killed and waited for here, so
  // a test that stops early leaves no process behind.
  if (m_status < 0 && m_pid > 0) {
    kill(m_pid, SIGKILL);
    reap(m_pid);
  }
  for (int fd : {m_err_fd, m_out_fd})
    if (fd >= 0) close(fd);
  // On a terminal this is the descriptor closed just above; closing it twice could hit one that
  // another thread has opened since.
  if (m_in_fd >= 0 && m_in_fd != m_err_fd) close(m_in_fd);
}

void LiveRun::pump(std::chrono::milliseconds wait) {
  // poll skips a negative descriptor, so a closed stream no longer wakes it. Otherwise its hang-up
  // would be reported at once on each call, and the wait would turn into a busy loop.
  pollfd fds[2] = {{m_err_open ? m_err_fd : -1, POLLIN, 0}, {m_out_open ? m_out_fd : -1, POLLIN, 0}};
  int n = poll(fds, 2, static_cast<int>(wait.count()));
  if (n <= 0) return;
  if (m_err_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) m_err_open = read_into(m_err_fd, m_err);
  if (m_out_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) m_out_open = read_into(m_out_fd, m_out);
}

// Searches all the error output since the start, so text that came before the call counts as well.
// Gives false when the time is up or both streams have closed. Standard output is read along the
// way, so that a child with much to print does not block on a full pipe and hold back the awaited
// text.
bool LiveRun::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (m_err.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (!m_err_open && !m_out_open)) return false;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

void LiveRun::type(std::string_view bytes) { [[maybe_unused]] auto n = ::write(m_in_fd, bytes.data(), bytes.size()); }

// Reaches the child alone, not its process group.
void LiveRun::send(int signal) { kill(m_pid, signal); }

// The kernel tells the terminal's foreground processes of a new size with SIGWINCH. On a run with
// pipes the ioctl fails, and so does the expectation.
void LiveRun::resize(unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  EXPECT_EQ(::ioctl(m_in_fd, TIOCSWINSZ, &size), 0) << "not a terminal";
}

RunResult LiveRun::finish(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  int st = 0;
  for (;;) {
    // Gives 0 while the child runs. The wait must not block, because a child with a full pipe can
    // only end if the pump below keeps reading.
    pid_t done = waitpid(m_pid, &st, WNOHANG);
    if (done == m_pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      killed = true;
      waitpid(m_pid, &st, 0);
      break;
    }
    pump(std::chrono::milliseconds(50));
  }
  // What was written before the end is still to be read.
  while (m_err_open || m_out_open) {
    pollfd fds[2] = {{m_err_open ? m_err_fd : -1, POLLIN, 0}, {m_out_open ? m_out_fd : -1, POLLIN, 0}};
    // Stops after 200 ms of silence: a descendant that still holds a stream open would otherwise
    // keep this loop from ending.
    if (poll(fds, 2, 200) <= 0) break;
    if (m_err_open && fds[0].revents) m_err_open = read_into(m_err_fd, m_err);
    if (m_out_open && fds[1].revents) m_out_open = read_into(m_out_fd, m_out);
  }
  // Also tells the destructor that the child is reaped; its id may by now belong to another
  // process and must not be killed.
  m_status = status_code(st);
  RunResult r;
  r.out = m_out;
  r.err = m_err;
  r.status = m_status;
  if (killed) r.err += "\n[terminal runner: killed after timeout]\n";
  return r;
}

// Replays the bytes on a list of lines with a cursor that moves only in the last one. In
// "wait\r\x1b[Kdone\n" the return goes to column 0, the erase empties the line, and "done\n" is
// left. Without the erase, "ab\rc" gives "cb", as on a real screen.
std::string rendered_screen(std::string_view bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // The sequence runs to its final byte, from '@' to '~'. Only K has an effect, clearing from
      // the cursor on; others, such as colours, vanish. One cut off by the end of the input is
      // dropped.
      size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) ++end;
      if (end < bytes.size() && bytes[end] == 'K') line.resize(std::min(line.size(), column));
      i = end;
    } else {
      // Columns count bytes: the tests overwrite only ASCII-led lines from their start.
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  std::string out;
  // The last line gets no newline, since none came after it: "a" and "a\n" stay distinct.
  for (size_t i = 0; i + 1 < lines.size(); ++i) out += lines[i] + "\n";
  if (!lines.back().empty()) out += lines.back();
  return out;
}

namespace {

void expect_hint_on_terminal_only(const HintScenario& s) {
  LiveRun run(s.args, s.options, Terminal::yes);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string screen = rendered_screen(r.err);
  // Must be an ASSERT: the cuts below count on this ending. It leaves only this function, so the
  // next case still runs.
  ASSERT_TRUE(screen.ends_with("\n" + s.hint + "\n")) << screen;
  const std::string before = screen.substr(0, screen.size() - s.hint.size() - 1);
  // The search starts before the final newline. From "x\nfailed\n" it finds the one after x and
  // gives "failed\n"; with no earlier newline, npos + 1 is 0 and the whole text is the line.
  const std::string failure_line = before.substr(before.rfind('\n', before.size() - 2) + 1);
  EXPECT_TRUE(failure_line.starts_with(s.failure_start)) << failure_line;

  // On a pipe the failure line is the last and only addition. libcurl's causes tell how long
  // the connection took, which may differ from one run to the next.
  RunResult piped = run_velmora(s.args, s.options);
  EXPECT_EQ(piped.status, 1);
  const std::regex elapsed("after [0-9]+ ms");
  EXPECT_TRUE(std::regex_replace(piped.err, elapsed, "after N ms")
                  .ends_with(std::regex_replace(failure_line, elapsed, "after N ms")))
      << piped.err;
  EXPECT_EQ(piped.err.find("hint:"), std::string::npos) << piped.err;
}

}  // namespace

void expect_hints_on_terminal_only(std::span<const HintCase> cases) {
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and declared before the scenario, so that what `make` puts into them
    // lasts through both runs.
    Keep kept;
    TempDir home;
    expect_hint_on_terminal_only(c.make(kept, home));
  }
}

void expect_usage_hints_on_terminal_only(std::span<const UsageErrorCase> cases, const RunOptions& options) {
  for (const UsageErrorCase& c : cases) {
    std::string typed;
    for (const std::string& arg : c.args) typed += (typed.empty() ? "" : " ") + arg;
    SCOPED_TRACE(typed);
    // The exact error output on a pipe. On a terminal the same text must come first and the hint
    // straight after it, so the hint can only add to the message, not change it.
    const std::string today = "velmora: " + c.error + "\n\n" + std::string(k_usage) + "\n";
    LiveRun run(c.args, options, Terminal::yes);
    RunResult r = run.finish();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Rendered first, because a terminal turns each newline into a return and a newline.
    EXPECT_EQ(rendered_screen(r.err), today + c.hint);

    RunResult piped = run_velmora(c.args, options);
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.err, today);
    EXPECT_EQ(piped.out, "");
  }
}

}  // namespace velmora::test
