#include "lib/os/signal_hold.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>

namespace velmora {
namespace {

// SIGPIPE and SIGXFSZ too: a trace line written to a closed pipe, or a write past the file-size
// limit, then fails with EPIPE or EFBIG where it would have ended the run before the save.
constexpr int k_held[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
constexpr size_t k_count = sizeof k_held / sizeof k_held[0];

// Holds nest; only the outermost one changes anything.
int g_depth = 0;
sigset_t g_previous_mask;
struct sigaction g_previous[k_count];
bool g_noted[k_count];

// The first held signal that another thread received (a library's worker thread, which does not
// block it): it is raised again once the hold ends.
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

void note_signal(int sig) {
  int none = 0;
  g_caught.compare_exchange_strong(none, sig);
}

sigset_t held_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : k_held) sigaddset(&set, sig);
  return set;
}

}  // namespace

SignalHold::SignalHold() {
  if (g_depth++ > 0) return;
  g_caught.store(0);
  // This thread blocks them, so its system calls are not cut short; the handler catches them
  // in any other thread, where the default action would end the whole process at once.
  const sigset_t held = held_set();
  pthread_sigmask(SIG_BLOCK, &held, &g_previous_mask);
  for (size_t i = 0; i < k_count; ++i) {
    sigaction(k_held[i], nullptr, &g_previous[i]);
    g_noted[i] = (g_previous[i].sa_flags & SA_SIGINFO) != 0 || g_previous[i].sa_handler != SIG_IGN;
    if (!g_noted[i]) continue;
    struct sigaction note {};
    note.sa_handler = note_signal;
    note.sa_mask = held;
    note.sa_flags = SA_RESTART;
    sigaction(k_held[i], &note, nullptr);
  }
}

bool SignalHold::active() { return g_depth > 0; }

SignalHold::~SignalHold() {
  if (--g_depth > 0) return;
  for (size_t i = 0; i < k_count; ++i)
    if (g_noted[i]) sigaction(k_held[i], &g_previous[i], nullptr);
  // A signal held back in this thread is delivered here, as the process would have taken it.
  pthread_sigmask(SIG_SETMASK, &g_previous_mask, nullptr);
  if (int sig = g_caught.exchange(0); sig != 0) raise(sig);
}

}  // namespace velmora
