#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

// The most characters of one outside text that shown() lets through; the rest becomes "…".
inline constexpr size_t k_shown_length = 300;

// Text that a gateway sent (or that a token's claims carry, or the user typed), made safe to
// write to a terminal.
// - Every C0 control (U+0000 to U+001F), DEL (U+007F) and C1 control (U+0080 to U+009F) becomes
//   "\x" and its two lower-case hex digits: ESC shows as "\x1b", CR as "\x0d", CSI as "\x9b". A
//   byte that is not part of well-formed UTF-8 is shown the same way.
// - The characters that reorder or hide text without showing themselves become "\u" and four
//   lower-case hex digits: the bidirectional controls (U+202A to U+202E, U+2066 to U+2069,
//   U+200E, U+200F, U+061C) and the invisible format characters (U+200B to U+200D, U+2060 to
//   U+2064, U+FEFF). U+202E shows as "\u202e".
// - A text longer than k_shown_length characters (a byte that is not UTF-8 counts as one) is
//   cut there and "…" (U+2026) follows.
// Everything else, backslash included, stays byte for byte, so ordinary text prints exactly as
// it came; the escapes are for a person to read, not to be decoded again.
std::string shown(std::string_view text);

// The same escapes without the cut, for data that a program may read back whole (model ids).
std::string shown_whole(std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by "…": a gateway's error text
// may quote the request back, and this run's own tokens and codes must not reach a message or
// the trace. Made before shown(), whose escapes could split a secret.
std::string withheld(std::string_view text, std::initializer_list<std::string_view> secrets);

// Whether `text` holds a control character or a byte that is not well-formed UTF-8: what
// shown() escapes as "\x..". The format characters of "\u...." do not count.
bool has_control_character(std::string_view text);

}  // namespace velmora
