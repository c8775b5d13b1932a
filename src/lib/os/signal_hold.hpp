#pragma once

namespace velmora {

// While one lives, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGXFSZ are held back, in every
// thread: work that must not be cut in two (a refresh and the save of its answer) runs to its end
// first, and a write that would have raised SIGPIPE or SIGXFSZ fails with EPIPE or EFBIG instead.
// When the last one goes away, a signal that came meanwhile acts as it would have acted at once
// (by default the process ends by it), so declare it before whatever must be released first (the
// credentials lock). Signals the process ignores stay ignored.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  // Whether one lives: Ctrl-C then waits for the work in hand.
  static bool active();
};

}  // namespace velmora
