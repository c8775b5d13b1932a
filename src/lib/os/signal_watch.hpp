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

  // Sleeps until `wake`, SIGINT let through; false when interrupted. A change of the terminal's
  // size seen by a living ResizeWatch ends the sleep early (true), so the screen is drawn anew.
  bool sleep_until(std::chrono::steady_clock::time_point wake) const;

 private:
  struct Saved;  // the previous handler and signal mask
  std::unique_ptr<Saved> m_saved;
};

// While one lives, a change of the terminal's size (SIGWINCH) is noted, for whatever is drawn
// on it to be cleared and drawn anew at the new width. They nest; the first installs the
// handler and the last gives the previous one back.
class ResizeWatch {
 public:
  ResizeWatch();
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;
  ~ResizeWatch();

  // Whether the size changed since this watch last said so (or began).
  bool resized();

 private:
  long m_seen;
};

}  // namespace velmora
