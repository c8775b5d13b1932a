/*
 * Makes control characters and ill-formed bytes visible as "\x" escapes. One pass measures each
 * UTF-8 sequence, then escapes or copies it, and the yes-or-no check reuses that pass.
 */
#include "lib/terminal_text.hpp"

#include <cstddef>

#include "lib/utf8.hpp"

namespace velmora {

namespace {

void append_escape(std::string& out, unsigned value) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += "\\x";
  out += k_hex[(value >> 4) & 0xF];
  out += k_hex[value & 0xF];
}

bool plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

bool has_control_character(std::string_view text) {
  // An escape never equals what it replaces, so any rewrite makes the two texts differ.
  return !plain_ascii(text) && shown(text) != text;
}

std::string shown(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8_sequence_length(text.substr(i));
    // Length 0 marks an ill-formed byte; exactly one byte is taken, so the loop advances and the
    // next byte is judged afresh.
    if (n == 0) {
      append_escape(out, c);
      i += 1;
    } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
      append_escape(out, c);
      i += 1;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C2 80 to C2 9F: the C1 controls, shown by their code point.
      append_escape(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velmora
