#include "lib/text/waiting_line.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

// "9:58", or "1:02:03" from an hour up.
std::string countdown(uint64_t seconds) {
  // 3723 seconds give 1, 02 and 03, so "1:02:03"; 598 give "9:58".
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Clears from the cursor to the end of the screen: a line the terminal wrapped over several
// rows, the cursor on its first.
constexpr std::string_view k_clear_rows = "\r\x1b[J";

// Draws `text` over the line the cursor is on, the cursor left at its start; `clear_rows` when a
// resize may have wrapped the line drawn before over several rows.
void redraw(std::string_view text, bool clear_rows) {
  print_err_drawn(fmt::format("{}\r\x1b[K{}\r", clear_rows ? k_clear_rows : "", text));
}

// The largest of `forms` that fits `columns` (one short of the last column), else the start of
// the last.
std::string fitted(std::span<const std::string> forms, unsigned columns) {
  if (columns <= 1) return forms.front();
  const size_t room = columns - 1u;
  for (const std::string& form : forms)
    if (utf8_prefix(form, room).size() == form.size()) return form;
  return std::string(utf8_prefix(forms.back(), room));
}

}  // namespace

std::string waiting_text(uint64_t seconds_left, unsigned columns) {
  const std::string left = countdown(seconds_left);
  const std::string forms[] = {
      fmt::format("Waiting for confirmation \u2014 the code expires in {}; Ctrl-C cancels", left),
      fmt::format("{} left to confirm \u2014 Ctrl-C cancels", left),
      fmt::format("{} left \u2014 Ctrl-C cancels", left),
      fmt::format("{} left", left),
  };
  return fitted(forms, columns);
}

WaitingLine::WaitingLine(bool on_terminal) : m_on_terminal(on_terminal) {
  if (m_on_terminal) m_resize.emplace();
}

void WaitingLine::show(uint64_t seconds_left) {
  if (!m_on_terminal) return;
  const bool resized = m_resize->resized() && m_drawn;
  redraw(waiting_text(seconds_left, terminal_columns()), resized);
  m_drawn = true;
}

void WaitingLine::erase() {
  if (!m_drawn) return;
  print_err_drawn("\r\x1b[K");
  m_drawn = false;
}

std::string contacting_text(std::string_view origin, bool cancellable, unsigned columns) {
  std::vector<std::string> forms;
  if (cancellable) forms.push_back(fmt::format("contacting {} \u2026 (Ctrl-C cancels)", origin));
  forms.push_back(fmt::format("contacting {} \u2026", origin));
  return fitted(forms, columns);
}

ContactingLine::ContactingLine(std::string origin, bool cancellable, bool draws)
    : m_origin(std::move(origin)), m_cancellable(cancellable), m_draws(draws) {
  if (m_draws) m_resize.emplace();
}

ContactingLine::~ContactingLine() {
  if (m_shown && m_draws) print_err_drawn("\r\x1b[K");
}

void ContactingLine::waited(std::chrono::steady_clock::duration elapsed) {
  if (elapsed < k_after) return;
  if (!m_draws) {
    // A plain line, whole: it is not redrawn, so it is not fitted to the width.
    if (!m_shown) print_err(contacting_text(m_origin, m_cancellable, 0) + "\n");
    m_shown = true;
    return;
  }
  const bool resized = m_resize->resized();
  if (m_shown && !resized) return;
  // Over whatever line was there (the sign-in's waiting line during a poll), the cursor kept at
  // its start as the waiting line keeps it.
  redraw(contacting_text(m_origin, m_cancellable, terminal_columns()), m_shown);
  m_shown = true;
}

}  // namespace velmora
