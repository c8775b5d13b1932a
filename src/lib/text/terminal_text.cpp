#include "lib/text/terminal_text.hpp"

#include <cstddef>
#include <cstdint>

#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned value) {
  out += "\\x";
  out += k_hex[(value >> 4) & 0xF];
  out += k_hex[value & 0xF];
}

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += k_hex[(cp >> shift) & 0xF];
}

bool plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

// The code point of the well-formed sequence `seq` (two to four bytes).
char32_t decoded(std::string_view seq) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  if (seq.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (seq.size() == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

// Characters that change the order or the visibility of the text around them while showing
// nothing themselves: a link or a code holding one can read as something else on the screen.
bool is_hidden_format(char32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// What shown() does to the character at the start of `text` (never empty).
struct Step {
  size_t length;      // bytes taken
  bool control;       // a control or an ill-formed byte: "\x.."
  bool format;        // a hidden format character: "\u...."
  char32_t value;     // the byte or code point to escape
};

Step step_at(std::string_view text) {
  auto c = static_cast<unsigned char>(text[0]);
  size_t n = utf8_sequence_length(text);
  if (n == 0) return {1, true, false, c};
  if (n == 1) return {1, c < 0x20 || c == 0x7F, false, c};
  char32_t cp = decoded(text.substr(0, n));
  // U+0080 to U+009F, the C1 controls, shown by their code point.
  if (cp <= 0x9F) return {n, true, false, cp};
  return {n, false, is_hidden_format(cp), cp};
}

std::string rendered(std::string_view text, size_t limit) {
  if (plain_ascii(text) && text.size() <= limit) return std::string(text);
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  size_t i = 0, characters = 0;
  while (i < text.size()) {
    if (characters == limit) {
      out += "\u2026";
      break;
    }
    Step s = step_at(text.substr(i));
    if (s.control)
      append_escape(out, static_cast<unsigned>(s.value));
    else if (s.format)
      append_code_point_escape(out, s.value);
    else
      out.append(text.substr(i, s.length));
    i += s.length;
    ++characters;
  }
  return out;
}

}  // namespace

bool has_control_character(std::string_view text) {
  if (plain_ascii(text)) return false;
  for (size_t i = 0; i < text.size();) {
    Step s = step_at(text.substr(i));
    if (s.control) return true;
    i += s.length;
  }
  return false;
}

std::string withheld(std::string_view text, std::initializer_list<std::string_view> secrets) {
  constexpr std::string_view k_in_place = "\u2026";
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + k_in_place.size()))
      out.replace(at, secret.size(), k_in_place);
  }
  return out;
}

std::string shown(std::string_view text) { return rendered(text, k_shown_length); }

std::string shown_whole(std::string_view text) { return rendered(text, SIZE_MAX); }

}  // namespace velmora
