#include "lib/text/waiting_line.hpp"

#include <string_view>

#include <fmt/format.h>

#include "lib/base/output.hpp"

namespace velmora {

namespace {

// "9:58", or "1:02:03" from an hour up.
std::string countdown(uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The first `columns` characters of `text` (well-formed UTF-8, one column per character).
std::string_view first_columns(std::string_view text, size_t columns) {
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < columns; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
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
  if (columns <= 1) return forms[0];
  const size_t room = columns - 1u;
  for (const std::string& form : forms)
    if (first_columns(form, room).size() == form.size()) return form;
  return std::string(first_columns(forms[3], room));
}

void WaitingLine::show(uint64_t seconds_left) {
  if (!m_on_terminal) return;
  print_err(fmt::format("\r\x1b[K{}", waiting_text(seconds_left, terminal_columns())));
  m_drawn = true;
}

void WaitingLine::erase() {
  if (!m_drawn) return;
  print_err("\r\x1b[K");
  m_drawn = false;
}

}  // namespace velmora
