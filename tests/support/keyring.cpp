/*
 * Gives tests private D-Bus session buses and the helper processes that live on them: a keyring, a
 * scripted Secret Service and a traffic monitor, each a child process owned by an object that ends
 * it in its destructor. A test normally builds a PrivateKeyring first and passes its address to
 * the other classes and to the command-line helpers, which hand it to the programs they run.
 * Constructors don't throw on a failed start; they leave an empty address, a failure text or a
 * false flag for the test to check. Readiness is found by polling a pipe or a log file against a
 * deadline, so a helper that hangs can't stall the run.
 */
#include "support/keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/spawn.hpp"
#include "support/wait.hpp"

namespace velmora::test {

namespace {

// Puts a raw wait status into words for failure messages: a child that returned 1 gives "exit
// status 1", one ended by SIGKILL gives "signal Killed".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// D-Bus clients look up the session bus in this variable, so tools run with these options and
// `--session` reach the private bus instead of the user's own. The timeout bounds a tool that
// waits on a service which never answers.
RunOptions on_bus(const std::string& bus) {
  RunOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  options.timeout_seconds = 20;
  return options;
}

// The text between the first pair of single quotes: gdbus prints an object path as
// (objectpath '/org/freedesktop/secrets/collection/login',).
std::string single_quoted(const std::string& text) {
  // For "(objectpath '/',)" this gives "/". Text with no quote, or with only one, gives an empty
  // string, which callers treat as no path.
  auto open = text.find('\'');
  if (open == std::string::npos) return {};
  auto close = text.find('\'', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

::testing::AssertionResult in_child(unsigned limit_seconds, const std::function<void()>& body) {
  // Output still buffered at the fork would exist in both processes and be printed twice, since
  // the child flushes its copy before it ends.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // The alarm is set in the child, as fork does not pass on a pending one. With SIGALRM at its
    // default action it ends the process even inside a blocking call; a limit of 0 would set no
    // alarm.
    alarm(limit_seconds);
    body();
    // _exit skips the stdio cleanup, so without this flush the child's failure messages could be
    // lost.
    std::fflush(nullptr);
    // _exit: the parent's gtest state and atexit handlers are not the child's to run.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const int status = reap(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  // Tested ahead of the general case so that a timeout is named as such and not reported as a bare
  // signal.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return ::testing::AssertionFailure() << "the child did not finish within " << limit_seconds << " s";
  return ::testing::AssertionFailure() << "the child ended with " << describe_status(status)
                                       << "; its failures are printed above";
}

// /proc/self/maps lists the path of each mapped file, and this is a plain substring search over
// the whole text, so a short name can match more than one library.
bool maps_library(const std::string& name) { return read_file("/proc/self/maps").find(name) != std::string::npos; }

bool holds_bus_state() { return maps_library("libgio-2.0.so"); }

PrivateKeyring::PrivateKeyring(Provider provider) {
  int out[2], in[2];
  // Close-on-exec keeps the parent's pipe ends out of programs started later. A stray copy of
  // in[1] would hold the command's stdin open, and its `cat` would not see end of file when the
  // destructor closes ours.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  const std::string script = std::string(VELMORA_TEST_DATA) + "/../../scripts/with-keyring";
  // The command prints the address and then holds the daemons up until its stdin closes.
  std::vector<std::string> args = {script};
  if (provider == Provider::no) args.push_back("--bus-only");
  // The `:-` makes printf write an empty line when the variable is unset, so the constructor gets
  // an answer at once and leaves the address empty. `exec` turns the shell into `cat`, which lasts
  // until its stdin closes.
  for (const char* a : {"sh", "-c", "printf '%s\\n' \"${VELMORA_TEST_BUS_ADDRESS:-}\"; exec cat >/dev/null"})
    args.emplace_back(a);
  SpawnOptions spawn_options;
  spawn_options.in = in[0];
  spawn_options.out = out[1];
  // The destructor signals the whole process group through the negative pid, which relies on the
  // script leading a group of its own.
  spawn_options.own_group = true;
  pid_t pid = spawn("bash", args, spawn_options).pid;
  // The child's ends must be closed here: while this process held out[1], a script that died early
  // would not show up as end of file in the loop below.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  // From here the destructor owns the child and the pipe, so a start that times out below is still
  // cleaned up.
  m_pid = pid;
  m_stdin = in[1];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The line may come in pieces, so the time left is worked out again on each round: 30 s is the
  // limit for the whole line, not for each read. A timeout, an error or end of file leaves the
  // line without its line feed and the address empty.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) m_address = line.substr(0, nl);
}

PrivateKeyring::~PrivateKeyring() {
  if (m_stdin >= 0) close(m_stdin);
  if (m_pid <= 0) return;
  // Closing stdin ends the command; the script then stops both daemons itself.
  int status = 0;
  // waitpid gives 0 while the child runs, its pid once reaped, and -1 if there is nothing to wait
  // for; either of the last two ends the polling, and no second reap is due.
  auto ended = [&] { return waitpid(m_pid, &status, WNOHANG) != 0; };
  if (poll_until(ended, std::chrono::seconds(20), std::chrono::milliseconds(20))) return;
  // Reached only if the script is still running after 20 s. The group kill also takes the
  // processes it started that stayed in its group.
  kill(-m_pid, SIGKILL);
  reap(m_pid);
}

namespace {

// Waits up to 10 s for `needle` to appear in the file at `path`.
bool wait_for_text(const std::string& path, const std::string& needle) {
  auto written = [&] { return read_file(path).find(needle) != std::string::npos; };
  return poll_until(written, std::chrono::seconds(10), std::chrono::milliseconds(20));
}

}  // namespace

// Starts the service with a log in the object's own directory and watches that log. Only a service
// that became ready is kept in m_pid; in the other outcomes the child is reaped here, or was never
// started, so the destructor has nothing to stop.
FakeSecretService::FakeSecretService(const std::string& bus, const std::vector<std::string>& options) {
  const std::string log = m_dir / "calls.log";
  std::vector<std::string> args = {"--address", bus, "--log", log};
  args.insert(args.end(), options.begin(), options.end());
  pid_t pid = spawn(VELMORA_FAKE_SECRET_SERVICE, args).pid;
  if (pid < 0) {
    m_failure = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // Its first line, once it owns the service's name.
  bool ready = false, ended = false;
  int status = 0;
  auto settled = [&] {
    // The log is checked before the process, so a service that wrote its line counts as ready, and
    // waitpid then does not reap a child that m_pid is about to own.
    ready = read_file(log).starts_with("ready\n");
    ended = !ready && waitpid(pid, &status, WNOHANG) == pid;
    return ready || ended;
  };
  poll_until(settled, std::chrono::seconds(10), std::chrono::milliseconds(20));
  if (ready) {
    m_pid = pid;
    return;
  }
  // The polling has already reaped this child, so it must not be signalled or waited for again:
  // its pid may by now belong to another process.
  if (ended) {
    m_failure = "the fake Secret Service ended with " + describe_status(status) + ": " + read_file(log);
    return;
  }
  m_failure = "the fake Secret Service did not start within 10 s: " + read_file(log);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

FakeSecretService::~FakeSecretService() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  reap(m_pid);
}

// Reads the whole log afresh, so a later call also shows what has come in since; the start-up line
// is left out.
std::vector<std::string> FakeSecretService::calls() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(m_dir / "calls.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line != "ready") out.push_back(line);
  }
  return out;
}

BusMonitor::BusMonitor(const std::string& bus, const std::string& path) : m_bus(bus), m_path(path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  SpawnOptions spawn_options;
  spawn_options.out = fd;
  // Errors go to the same file as the traffic, so a monitor that fails to start leaves its reason
  // there.
  spawn_options.err = fd;
  pid_t pid = spawn("dbus-monitor", {"--address", bus}, spawn_options).pid;
  close(fd);
  if (pid < 0) return;
  // Set before the wait, so that a monitor which never reports is still stopped by the destructor.
  m_pid = pid;
  // Becoming a monitor makes the bus take its unique name away again: then it listens.
  m_started = wait_for_text(path, "member=NameLost");
}

BusMonitor::~BusMonitor() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  reap(m_pid);
}

bool BusMonitor::catch_up() {
  const std::string marker = "velmora.test.marker" + std::to_string(getpid());
  RunOptions options = on_bus(m_bus);
  run_program("dbus-send",
              {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:" + marker},
              options);
  return wait_for_text(m_path, marker);
}

RunResult secret_tool(const std::string& bus, const std::vector<std::string>& args, const std::string& input) {
  RunOptions options = on_bus(bus);
  options.stdin_text = input;
  // The arguments reach the script as "$@" and are not parsed again by the shell, so spaces and
  // quotes in them survive. The last "sh" only fills $0; without it the first real argument would
  // be lost.
  std::vector<std::string> sh_args = {"-c", "exec secret-tool \"$@\" 2>&1", "sh"};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_program("sh", sh_args, options);
}

// Parses the tool's text output. A line starting with "[" opens a new item, and the "key = value"
// lines after it fill that item; lines before the first item and keys not handled below are
// skipped. The exit status is not looked at.
std::vector<ShownItem> items_of_service(const std::string& bus, const std::string& service) {
  RunResult r = secret_tool(bus, {"search", "--all", "service", service});
  std::vector<ShownItem> items;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      items.emplace_back();
      continue;
    }
    // Splits at the first " = ", so a value may hold that text itself. From "attribute.username =
    // bob" the key loses its 10-character prefix and attributes["username"] becomes "bob".
    auto eq = line.find(" = ");
    if (items.empty() || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "label")
      items.back().label = value;
    else if (key == "schema")
      items.back().schema = value;
    else if (key.starts_with("attribute."))
      items.back().attributes[key.substr(10)] = value;
  }
  return items;
}

std::string lock_default_collection(const std::string& bus) {
  auto gdbus = [&](const std::string& method, const std::string& arg) {
    return run_program("gdbus",
                       {"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service." + method, arg},
                       on_bus(bus));
  };
  RunResult alias = gdbus("ReadAlias", "default");
  std::string path = single_quoted(alias.out);
  // The Secret Service answers "/" for an alias that points to no collection, so that is a failure
  // here although the call itself succeeded.
  if (alias.status != 0 || path.empty() || path == "/")
    return "ReadAlias default: status " + std::to_string(alias.status) + ": " + alias.out + alias.err;
  RunResult locked = gdbus("Lock", "['" + path + "']");
  // Lock answers with the list of objects it locked and then a prompt path. The first quoted text
  // equals our path only if the collection was locked at once; a service that asks for a prompt
  // first fails this check.
  if (locked.status != 0 || single_quoted(locked.out) != path)
    return "Lock " + path + ": status " + std::to_string(locked.status) + ": " + locked.out + locked.err;
  return {};
}

bool in_storeless_process() {
  constexpr const char* k_storeless_child = "VELMORA_TEST_STORELESS_CHILD";
  // The variable is set only for the child started below, so the rerun test goes on with its body
  // instead of starting yet another process.
  if (std::getenv(k_storeless_child)) return true;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  TempDir dir;
  RunOptions options;
  options.home = dir.path();
  options.env[k_storeless_child] = "1";
  // Nothing creates this socket in the fresh directory, so connecting to the address fails.
  options.env["VELMORA_TEST_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus");
  auto r = run_program("/proc/self/exe",
                       {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A filter that matches no test can also end with status 0, so the summary line is needed to
  // prove that the test really ran and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  return false;
}

}  // namespace velmora::test
