/*
 * Starts child processes by fork and exec and turns the way they end into plain numbers. spawn
 * builds the argument and environment arrays in the parent and forks, either plainly or onto a new
 * pseudo-terminal. The child goes straight into become, which puts its streams in place and execs,
 * while the parent gets the pid back. That pid still has to be waited for, which reap does, and
 * status_code reads the wait status it gives.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace velmora::test {

namespace {

// Makes `fd` the child's descriptor `target`, open across the exec.
void put_at(int fd, int target) {
  if (fd < 0) return;
  // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
  // cleared by hand here. A copy that dup2 makes on another number starts without the flag.
  if (fd == target)
    fcntl(fd, F_SETFD, 0);
  else
    dup2(fd, target);
}

// In the child: the streams, the directory, the group, then the program. Never returns.
[[noreturn]] void become(const std::string& program, char* const* argv, char* const* envp, const char* path,
                         const SpawnOptions& options) {
  put_at(options.in, 0);
  put_at(options.out, 1);
  put_at(options.err, 2);
  if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
  if (options.own_group) setpgid(0, 0);
  if (options.before_exec) options.before_exec();
  // The PATH search follows the child's own PATH.
  if (program.find('/') != std::string::npos) {
    execve(program.c_str(), argv, envp);
  } else {
    // execvpe searches the PATH of the calling process, not the one in envp, so the child's value
    // has to be in place before the call.
    if (path) setenv("PATH", path, 1);
    execvpe(program.c_str(), argv, envp);
  }
  _exit(127);
}

}  // namespace

Spawned spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  std::string argv0 = program;
  argv.push_back(argv0.data());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* path = nullptr;
  if (options.env && program.find('/') == std::string::npos)
    for (const auto& e : env)
      if (e.starts_with("PATH=")) path = e.c_str() + 5;
  char* const* child_env = options.env ? envp.data() : environ;

  // Buffered output would otherwise be written twice, once by the child.
  std::fflush(nullptr);
  Spawned spawned;
  if (options.terminal) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.terminal_columns;
    spawned.pid = forkpty(&spawned.terminal, nullptr, nullptr, &size);
    if (spawned.pid > 0) fcntl(spawned.terminal, F_SETFD, FD_CLOEXEC);
  } else {
    spawned.pid = fork();
  }
  if (spawned.pid == 0) become(program, argv.data(), child_env, path, options);
  return spawned;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A run ended by SIGKILL (9) gives 137, as a shell would report it.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

pid_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  reap(pid);
  return pid;
}

}  // namespace velmora::test
