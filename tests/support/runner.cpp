/*
 * Runs a program as a child in an environment built from scratch, hands it its standard input and
 * gathers its output and error through pipes until both close or time runs out. run_velmora goes
 * through run_program, which takes the environment from run_environment and leaves the start and
 * the wait to spawn and reap. The rest serves tests that work on files: a directory bound to an
 * object's life, whole-file reads and writes, a checked replacement and a sorted listing.
 */
#include "support/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/spawn.hpp"

namespace velmora::test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string of its
  // own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  // A destructor that throws ends the process, so each filesystem call here takes an error code,
  // and a failed step does not stop the later ones.
  std::error_code ec;
  // Tests make read-only directories; give the owner its rights back before removing.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only when it advances, after its rights are back, so nested
    // closed directories open up on the way down. is_directory follows links; without the symlink
    // test, a link would change the rights of a directory outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(m_path, ec);
}

// Built in layers, where a later one replaces an earlier one: defaults, kept variables, HOME, bus,
// then the caller's `env`. The map leaves one entry per name, in name order.
std::vector<std::string> run_environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  // Sanitizer builds pass their options on to the binary under test.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  if (!options.home.empty()) env["HOME"] = options.home;
  if (options.with_bus) {
    if (auto bus = test_bus_address()) env["DBUS_SESSION_BUS_ADDRESS"] = *bus;
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

namespace {

// Does a single read, so a caller that has polled first does not block. End of file or a real
// error clears `open`; an interrupted or empty read leaves it for the next round.
void drain(int fd, std::string& into, bool& open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0)
    into.append(buf, static_cast<size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    open = false;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of other children started at the same time from other
  // threads. A write end inherited there would hold back end of file here.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  SpawnOptions spawn_options;
  spawn_options.env = run_environment(options);
  spawn_options.dir = options.home;
  spawn_options.in = in_pipe[0];
  spawn_options.out = out_pipe[1];
  spawn_options.err = err_pipe[1];
  spawn_options.own_group = true;
  const pid_t pid = spawn(program, args, spawn_options).pid;
  if (pid < 0) throw std::runtime_error("fork failed");
  // This process must drop its copies of the child's ends: while it held a write end itself, the
  // reads below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!options.stdin_text.empty()) {
    [[maybe_unused]] auto w = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  // The child reads end of file after the text, or at once when there is none.
  close(in_pipe[1]);

  RunResult r;
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool killed = false;
  // The loop ends when both streams are closed, not when the child exits, so output of descendants
  // that share the streams is collected too.
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // The negative id reaches the whole group, and with it any helpers the child started. The
      // child is not reaped yet, so its id cannot belong to another process.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_pipe[0], r.out, out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_pipe[0], r.err, err_open);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  r.status = status_code(reap(pid));
  if (killed) r.err += "\n[runner: killed after timeout]\n";
  return r;
}

RunResult run_velmora(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(VELMORA_BINARY, args, options);
}

std::optional<std::string> test_bus_address() {
  const char* v = std::getenv("VELMORA_TEST_BUS_ADDRESS");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::invalid_argument("replaced: not in the text: " + std::string(from));
  text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> dir_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::test
