/*
 * Writes text to standard output and standard error, escaping messages when standard error is a
 * terminal, and tells what that terminal can show.
 */
#include "lib/base/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/escapes.hpp"

namespace velmora {

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_err(std::string_view text) {
  if (!stderr_is_terminal()) return print_err_drawn(text);
  std::string out;
  out.reserve(text.size());
  // Goes line by line because escaped() would escape the line feeds too, as control characters.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out += escaped(text.substr(0, end), SIZE_MAX);
    // The last piece had no line feed, so none is added.
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  print_err_drawn(out);
}

void print_err_drawn(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

namespace {

std::string prefixed_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  return line;
}

}  // namespace

std::string velmora_line(std::string_view text) { return prefixed_line("velmora: ", text); }

std::string warning_line(std::string_view text) { return prefixed_line("warning: ", text); }

bool stderr_is_terminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

bool stderr_draws() {
  // Worked out at the first call and kept for the whole run. An unset TERM counts as able to draw.
  static const bool draws = [] {
    if (!stderr_is_terminal()) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::string_view(term) == "dumb");
  }();
  return draws;
}

unsigned terminal_columns() {
  winsize size{};
  // A redirected standard error fails the call, and a terminal of unknown size reports 0 columns,
  // so both give 0.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace velmora
