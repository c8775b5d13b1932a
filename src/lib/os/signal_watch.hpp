#pragma once

#include <chrono>
#include <memory>

namespace velmora {

// While one lives, Ctrl-C ends a wait instead of the process: SIGINT is held back except while
// sleep_until sleeps, so no request is cut off by the signal itself, and a Ctrl-C pressed during
// one is seen by interrupted(), which a request may ask as it goes to end early. A SIGINT that
// the caller ignores stays ignored. One at a time; the handler and the signal mask are given
// back when it goes.
class InterruptWatch {
 public:
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Whether Ctrl-C was pressed; also true for one held back during a request.
  bool interrupted() const;

  // Sleeps until `wake`, SIGINT let through; false when interrupted.
  bool sleep_until(std::chrono::steady_clock::time_point wake) const;

 private:
  struct Saved;  // the previous handler and signal mask
  std::unique_ptr<Saved> m_saved;
};

}  // namespace velmora
