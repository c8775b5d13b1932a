#include "lib/os/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "lib/base/utf8.hpp"
#include "lib/os/home.hpp"

extern char** environ;

namespace velmora {

static_assert(std::is_same_v<pid_t, int>, "Launcher keeps a pid_t as an int");

std::expected<Launcher, LaunchFailure> start_browser(std::string_view link) {
  const char* browser = nonempty_env("BROWSER");
  std::string program = browser && is_valid_utf8(browser) ? browser : "xdg-open";
  std::string arg(link);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing else of this run goes with it, whoever opened it without close-on-exec (a library's
  // internal socket pair, a connection to the gateway).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the browser outlives this short run and its terminal signals.
  // Without the SIGINT that a sign-in holds back while it waits.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigdelset(&mask, SIGINT);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    using Kind = LaunchFailure::Kind;
    const Kind kind = rc == ENOENT ? Kind::not_found : rc == EACCES ? Kind::not_executable : Kind::not_started;
    return std::unexpected(LaunchFailure{kind, rc, std::move(program)});
  }
  return Launcher{pid, std::move(program)};
}

std::expected<void, LaunchFailure> watch_launcher(const Launcher& launcher, const InterruptWatch& interrupt) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    int status = 0;
    // WNOHANG gives 0 while the child still runs, which leads to the sleep below.
    pid_t done = waitpid(launcher.pid, &status, WNOHANG);
    // ECHILD: SIGCHLD is ignored, so the launcher was reaped unseen; nothing is known.
    if (done < 0 && errno != EINTR) return {};
    if (done == launcher.pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFSIGNALED(status))
        return std::unexpected(LaunchFailure{LaunchFailure::Kind::signalled, WTERMSIG(status), launcher.program});
      return std::unexpected(LaunchFailure{LaunchFailure::Kind::exited, WEXITSTATUS(status), launcher.program});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return {};
    // The min keeps the last sleep inside the deadline: at 990 ms it lasts 10 ms, not 20.
    if (!interrupt.sleep_until(std::min(give_up, now + std::chrono::milliseconds(20)))) return {};
  }
}

bool open_browser(std::string_view link) { return start_browser(link).has_value(); }

}  // namespace velmora
