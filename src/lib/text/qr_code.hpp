#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// A QR code for the terminal: the drawing, or when the terminal is too narrow to draw it with
// a quiet zone a scanner reads (at least k_min_quiet_zone modules), the columns it would need.
struct QrText {
  std::string drawn;            // empty when it does not fit
  unsigned needed_columns = 0;  // the narrowest terminal that takes it
};

// The fewest modules of quiet zone drawn: with less, phones fail to find the code.
inline constexpr int k_min_quiet_zone = 2;

// `text` as a QR code for a terminal of `columns` columns (0: unknown), drawn with Unicode half
// blocks (two rows of modules per line) in black on white whatever the terminal's colours, with
// a quiet zone around it (quiet_zone_for); each line ends in a newline. A code that would not fit
// is not drawn, since a wrapped or cramped one cannot be scanned. nullopt when libqrencode is not
// installed or cannot encode the text. The library is loaded on the first call.
std::optional<QrText> qr_code_text(std::string_view text, unsigned columns);

// The quiet zone for a code `width` modules wide on `columns` columns: the 4 modules a scanner
// expects when they fit (or the width is unknown, 0), else as many as fit; nullopt when fewer
// than k_min_quiet_zone fit.
std::optional<int> quiet_zone_for(int width, unsigned columns);

// The drawing itself: `modules` holds `width` rows of `width` modules, dark where the lowest
// bit is set (libqrencode's layout), inside a quiet zone of `quiet_zone` modules.
std::string draw_qr_modules(std::span<const unsigned char> modules, int width, int quiet_zone);

}  // namespace velmora
