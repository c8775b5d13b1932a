#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The waiting line's text with `seconds_left` on the code, for a terminal `columns` wide (0: not
// known), kept to one row short of the last column: a line that wraps could not be rewritten
// from its start. Narrower terminals get shorter forms that lead with the countdown ("9:58",
// "1:02:03" from an hour up), so that what is cut is never the time left.
std::string waiting_text(uint64_t seconds_left, unsigned columns);

// The one status line shown on a terminal while the sign-in waits, rewritten in place and erased
// before anything else is written. Nothing at all when standard error is not a terminal.
class WaitingLine {
 public:
  explicit WaitingLine(bool on_terminal) : m_on_terminal(on_terminal) {}
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;
  ~WaitingLine() { erase(); }

  bool on_terminal() const { return m_on_terminal; }

  // Draws the line anew for the terminal's width of the moment.
  void show(uint64_t seconds_left);

  // Clears the line when it is drawn.
  void erase();

 private:
  bool m_on_terminal;
  bool m_drawn = false;
};

}  // namespace velmora
