#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/os/signal_watch.hpp"

namespace velmora {

// The waiting line's text with `seconds_left` on the code, for a terminal `columns` wide (0: not
// known), kept to one row short of the last column: a line that wraps could not be rewritten
// from its start. Narrower terminals get shorter forms that lead with the countdown ("9:58",
// "1:02:03" from an hour up), so that what is cut is never the time left.
std::string waiting_text(uint64_t seconds_left, unsigned columns);

// The one status line shown on a terminal while the sign-in waits, rewritten in place and erased
// before anything else is written. Nothing at all when standard error is not a terminal.
//
// The cursor is kept at the line's start: a terminal that rewraps its lines when it is made
// narrower then still has the cursor on the line's first row, so that the line is cleared
// whole, wherever its end was wrapped to; one that cuts the line instead clears the same row.
class WaitingLine {
 public:
  explicit WaitingLine(bool on_terminal);
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;
  ~WaitingLine() { erase(); }

  bool on_terminal() const { return m_on_terminal; }

  // Draws the line anew for the terminal's width of the moment; after a resize the old line is
  // cleared first, over every row the terminal wrapped it to.
  void show(uint64_t seconds_left);

  // Clears the line when it is drawn.
  void erase();

 private:
  bool m_on_terminal;
  bool m_drawn = false;
  std::optional<ResizeWatch> m_resize;
};

// The line for a request that has not been answered yet: "contacting https://gw.example …
// (Ctrl-C cancels)", or without the last part when Ctrl-C waits for the answer, kept to one
// row short of the terminal's last column (`columns`, 0: not known) like the waiting line.
std::string contacting_text(std::string_view origin, bool cancellable, unsigned columns);

// Says on a terminal that a request to `origin` has gone unanswered for about a second, and
// takes the line back when the answer comes (when this goes). On a terminal that cannot be
// drawn on (`draws` false) the words are one plain line, left in place.
class ContactingLine {
 public:
  ContactingLine(std::string origin, bool cancellable, bool draws);
  ContactingLine(const ContactingLine&) = delete;
  ContactingLine& operator=(const ContactingLine&) = delete;
  ~ContactingLine();

  // How long the request has waited; the line shows from about a second on, and is drawn anew
  // after a resize.
  void waited(std::chrono::steady_clock::duration elapsed);

  // The wait after which the line shows: a little under a second, since libcurl reports about
  // once a second while nothing arrives, and its report near the first second must not just miss.
  static constexpr std::chrono::milliseconds k_after{900};

 private:
  std::string m_origin;
  bool m_cancellable;
  bool m_draws;
  bool m_shown = false;
  std::optional<ResizeWatch> m_resize;
};

}  // namespace velmora
