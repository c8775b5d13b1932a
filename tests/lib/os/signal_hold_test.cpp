#include "lib/os/signal_hold.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

// How a forked child ran `body`: what it wrote to `out` on the way, and how it ended.
struct ChildRun {
  std::string progress;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
};

ChildRun in_child(const std::function<void(int out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      run.progress.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

void say(int out, const char* what) { [[maybe_unused]] auto n = ::write(out, what, 1); }

TEST(SignalHold, HeldSignalEndsTheProcessOnlyOnceTheHoldEnds) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    ChildRun run = in_child([sig](int out) {
      // The test process ignores SIGPIPE, and a child would inherit that.
      ::signal(sig, SIG_DFL);
      {
        SignalHold hold;
        ::kill(::getpid(), sig);
        say(out, "a");
      }
      say(out, "b");
    });
    EXPECT_EQ(run.progress, "a");
    EXPECT_EQ(run.signal, sig);
  }
}

TEST(SignalHold, CasesOfOneHold) {
  struct Case {
    const char* name;
    std::function<void(int)> body;
    std::string progress;
    int signal;  // 0: exits with 0
  };
  const Case k_cases[] = {
      {"an ignored signal stays ignored",
       [](int out) {
         ::signal(SIGINT, SIG_IGN);
         {
           SignalHold hold;
           ::kill(::getpid(), SIGINT);
           say(out, "a");
         }
         say(out, "b");
       },
       "ab", 0},
      {"nested holds end with the outer one",
       [](int out) {
         {
           SignalHold outer;
           {
             SignalHold inner;
             ::kill(::getpid(), SIGHUP);
             say(out, "a");
           }
           say(out, "b");
         }
         say(out, "c");
       },
       "ab", SIGHUP},
      {"no signal, nothing happens",
       [](int out) {
         { SignalHold hold; }
         say(out, "a");
         // Not held any more: the default action again.
         ::kill(::getpid(), SIGTERM);
         say(out, "b");
       },
       "a", SIGTERM},
      {"a thread started before the hold does not take the signal's default action",
       [](int out) {
         int wake[2];
         if (::pipe(wake) != 0) return;
         std::thread other([&] {
           char c;
           [[maybe_unused]] auto n = ::read(wake[0], &c, 1);
         });
         {
           SignalHold hold;
           // Only the other thread can take it now.
           ::kill(::getpid(), SIGTERM);
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
           say(out, "a");
         }
         say(out, "b");
         [[maybe_unused]] auto n = ::write(wake[1], "x", 1);
         other.join();
       },
       "a", SIGTERM},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = in_child(c.body);
    EXPECT_EQ(run.progress, c.progress);
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(run.exit_status, c.signal == 0 ? 0 : -1);
  }
}

// A write to a pipe nobody reads, or past the file-size limit, fails with EPIPE or EFBIG while
// held, and the signal it raised ends the process once the hold ends.
TEST(SignalHold, WriteThatRaisesTheSignalFailsWhileHeld) {
  struct Case {
    int sig;
    int err;
    std::function<int()> broken_write;  // -1 with errno, or what was written
  };
  const Case k_cases[] = {
      {SIGPIPE, EPIPE,
       [] {
         int fds[2];
         if (::pipe(fds) != 0) return 0;
         ::close(fds[0]);
         return static_cast<int>(::write(fds[1], "x", 1));
       }},
      {SIGXFSZ, EFBIG,
       [] {
         FILE* file = std::tmpfile();
         if (!file) return 0;
         const rlimit none{0, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &none);
         return static_cast<int>(::write(::fileno(file), "x", 1));
       }},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(strsignal(c.sig));
    ChildRun run = in_child([&c](int out) {
      ::signal(c.sig, SIG_DFL);
      {
        SignalHold hold;
        const int written = c.broken_write();
        say(out, written < 0 && errno == c.err ? "a" : "x");
      }
      say(out, "b");
    });
    EXPECT_EQ(run.progress, "a");
    EXPECT_EQ(run.signal, c.sig);
  }
}

}  // namespace
}  // namespace velmora
