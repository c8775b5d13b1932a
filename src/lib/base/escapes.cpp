#include "lib/base/escapes.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted, without overlaps. The format characters are general category Cf of Unicode 15.0
// (UnicodeData.txt); the rest show nothing either, or pick how their neighbour looks.
constexpr Range k_invisible[] = {
    {0x00AD, 0x00AD},    // Cf: soft hyphen
    {0x0600, 0x0605},    // Cf: Arabic number signs
    {0x061C, 0x061C},    // Cf: Arabic letter mark
    {0x06DD, 0x06DD},    // Cf
    {0x070F, 0x070F},    // Cf
    {0x0890, 0x0891},    // Cf
    {0x08E2, 0x08E2},    // Cf
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x180B, 0x180D},    // Mongolian free variation selectors one to three
    {0x180E, 0x180E},    // Cf: Mongolian vowel separator
    {0x180F, 0x180F},    // Mongolian free variation selector four
    {0x200B, 0x200F},    // Cf: zero-width space, non-joiner, joiner, LRM, RLM
    {0x2028, 0x2029},    // line and paragraph separators
    {0x202A, 0x202E},    // Cf: bidirectional embeddings and overrides
    {0x2060, 0x2064},    // Cf: word joiner, invisible operators
    {0x2066, 0x206F},    // Cf: bidirectional isolates, deprecated format characters
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // Cf: zero-width no-break space, byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // Cf: interlinear annotation
    {0x110BD, 0x110BD},  // Cf
    {0x110CD, 0x110CD},  // Cf
    {0x13430, 0x1343F},  // Cf: Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // Cf: shorthand format controls
    {0x1D173, 0x1D17A},  // Cf: musical symbol format controls
    {0xE0000, 0xE007F},  // the tag block (Cf where assigned)
    {0xE0100, 0xE01EF},  // variation selectors supplement
};

static_assert(std::is_sorted(std::begin(k_invisible), std::end(k_invisible),
                             [](const Range& a, const Range& b) { return a.last < b.first; }));

void append_escape(std::string& out, unsigned value) {
  out += "\\x";
  out += k_hex[(value >> 4) & 0xF];
  out += k_hex[value & 0xF];
}

void append_unit(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += k_hex[(unit >> shift) & 0xF];
}

// "\u" and four hex digits; above U+FFFF its UTF-16 surrogate pair, as JSON writes it.
void append_code_point_escape(std::string& out, char32_t cp) {
  if (cp <= 0xFFFF) return append_unit(out, cp);
  const char32_t v = cp - 0x10000;
  append_unit(out, 0xD800 + (v >> 10));
  append_unit(out, 0xDC00 + (v & 0x3FF));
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

// What escaped() does to the character at the start of `text` (never empty).
struct Step {
  size_t length;   // bytes taken
  bool control;    // a control or an ill-formed byte: "\x.."
  bool invisible;  // an invisible character: "\u...."
  char32_t value;  // the byte or code point to escape
};

// Whether `cp` is one of the characters that show nothing or change how the text around them
// shows: every format character (general category Cf), the tag block, the line and paragraph
// separators, the Hangul fillers and the variation selectors.
bool is_invisible(char32_t cp) {
  if (cp < k_invisible[0].first) return false;
  auto it = std::upper_bound(std::begin(k_invisible), std::end(k_invisible), cp,
                             [](char32_t value, const Range& r) { return value < r.first; });
  return it != std::begin(k_invisible) && cp <= std::prev(it)->last;
}

Step step_at(std::string_view text) {
  auto c = static_cast<unsigned char>(text[0]);
  size_t n = utf8_sequence_length(text);
  if (n == 0) return {1, true, false, c};
  if (n == 1) return {1, c < 0x20 || c == 0x7F, false, c};
  char32_t cp = decoded(text.substr(0, n));
  // U+0080 to U+009F, the C1 controls, shown by their code point.
  if (cp <= 0x9F) return {n, true, false, cp};
  return {n, false, is_invisible(cp), cp};
}

}  // namespace

std::string escaped(std::string_view text, size_t limit) {
  if (plain_ascii(text) && text.size() <= limit) return std::string(text);
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  size_t i = 0, characters = 0;
  while (i < text.size()) {
    Step s = step_at(text.substr(i));
    // The two halves of a surrogate pair count as two, so that no character of the cut text
    // takes more than the six of one "\u...." escape.
    const size_t weight = s.invisible && s.value > 0xFFFF ? 2 : 1;
    if (limit - characters < weight) {
      out += "\u2026";
      break;
    }
    if (s.control)
      append_escape(out, static_cast<unsigned>(s.value));
    else if (s.invisible)
      append_code_point_escape(out, s.value);
    else
      out.append(text.substr(i, s.length));
    i += s.length;
    characters += weight;
  }
  return out;
}

bool has_control_character(std::string_view text) {
  if (plain_ascii(text)) return false;
  for (size_t i = 0; i < text.size();) {
    Step s = step_at(text.substr(i));
    if (s.control) return true;
    i += s.length;
  }
  return false;
}

}  // namespace velmora
