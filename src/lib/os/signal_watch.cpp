#include "lib/os/signal_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace velmora {

namespace {

// Set by the SIGINT handler while a watch lives.
volatile sig_atomic_t g_interrupted = 0;

void note_interrupt(int) { g_interrupted = 1; }

// Counts the terminal's changes of size while a ResizeWatch lives; each watch compares with what
// it saw last.
volatile sig_atomic_t g_resizes = 0;
int g_resize_watches = 0;
struct sigaction g_previous_winch {};

void note_resize(int) { g_resizes = g_resizes + 1; }

}  // namespace

struct InterruptWatch::Saved {
  struct sigaction previous {};
  sigset_t mask{};
  bool handled = true;
};

InterruptWatch::InterruptWatch() : m_saved(std::make_unique<Saved>()) {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &m_saved->previous);
  m_saved->handled = m_saved->previous.sa_handler != SIG_IGN;
  // The old disposition is known only after the swap, so an ignored SIGINT is set back to ignored
  // here.
  if (!m_saved->handled) sigaction(SIGINT, &m_saved->previous, nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &m_saved->mask);
}

InterruptWatch::~InterruptWatch() {
  // Unblocked first: a pending SIGINT still meets our handler, not the default action.
  sigprocmask(SIG_SETMASK, &m_saved->mask, nullptr);
  sigaction(SIGINT, &m_saved->previous, nullptr);
}

bool InterruptWatch::interrupted() const {
  if (g_interrupted != 0) return true;
  sigset_t pending;
  // A blocked signal can be pending even when it is ignored; handled keeps that from counting as
  // an interrupt.
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1 && m_saved->handled;
}

bool InterruptWatch::sleep_until(std::chrono::steady_clock::time_point wake) const {
  const long resizes = g_resizes;
  while (!interrupted() && g_resizes == resizes) {
    auto left = wake - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (ppoll(nullptr, 0, &ts, &m_saved->mask) < 0 && errno != EINTR) break;
  }
  return !interrupted();
}

ResizeWatch::ResizeWatch() : m_seen(g_resizes) {
  if (g_resize_watches++ > 0) return;
  struct sigaction action {};
  action.sa_handler = note_resize;
  sigemptyset(&action.sa_mask);
  // Other calls go on; ppoll, which a wait sleeps in, returns at once whatever the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, &g_previous_winch);
}

ResizeWatch::~ResizeWatch() {
  if (--g_resize_watches > 0) return;
  sigaction(SIGWINCH, &g_previous_winch, nullptr);
}

bool ResizeWatch::resized() {
  const long now = g_resizes;
  if (now == m_seen) return false;
  m_seen = now;
  return true;
}

}  // namespace velmora
