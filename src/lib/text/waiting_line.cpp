#include "lib/text/waiting_line.hpp"

#include <string_view>

#include <fmt/format.h>

#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

// "9:58", or "1:02:03" from an hour up.
std::string countdown(uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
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
    if (utf8_prefix(form, room).size() == form.size()) return form;
  return std::string(utf8_prefix(forms[3], room));
}

void WaitingLine::show(uint64_t seconds_left) {
  if (!m_on_terminal) return;
  print_err_drawn(fmt::format("\r\x1b[K{}", waiting_text(seconds_left, terminal_columns())));
  m_drawn = true;
}

void WaitingLine::erase() {
  if (!m_drawn) return;
  print_err_drawn("\r\x1b[K");
  m_drawn = false;
}

}  // namespace velmora
