#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The most characters of one outside text that terminal_safe() lets through; the rest becomes "…".
inline constexpr size_t k_terminal_safe_length = 300;

// Text that a gateway sent (or that a token's claims carry, the user typed, the environment or
// a file holds, or libcurl reports), made safe to write to a terminal.
// - Every C0 control (U+0000 to U+001F), DEL (U+007F) and C1 control (U+0080 to U+009F) becomes
//   "\x" and its two lower-case hex digits: ESC shows as "\x1b", CR as "\x0d", CSI as "\x9b". A
//   byte that is not part of well-formed UTF-8 is shown the same way.
// - The characters that reorder or hide text without showing themselves become "\u" and four
//   lower-case hex digits: every format character (general category Cf: the bidirectional
//   controls, the zero-width characters, U+00AD, U+FEFF and the rest), the tag block (U+E0000 to
//   U+E007F), U+2028 and U+2029, the Hangul fillers (U+115F, U+1160, U+3164, U+FFA0) and the
//   variation selectors (U+180B to U+180D, U+180F, U+FE00 to U+FE0F, U+E0100 to U+E01EF). U+202E
//   shows as "\u202e"; one above U+FFFF as its UTF-16 surrogate pair, as JSON writes it: U+E0041
//   as "\udb40\udc41".
// - A text longer than k_terminal_safe_length characters (a byte that is not UTF-8 counts as one, an
//   escaped character above U+FFFF as the two of its pair) is cut there and "…" (U+2026)
//   follows.
// Everything else, backslash included, stays byte for byte, so ordinary text prints exactly as
// it came; the escapes are for a person to read, not to be decoded again.
std::string terminal_safe(std::string_view text);

// The same escapes without the cut, for data that a program may read back whole (model ids).
std::string terminal_safe_whole(std::string_view text);

}  // namespace velmora
