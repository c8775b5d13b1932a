#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// `text` as a QR code for a terminal of `columns` columns (0: unknown), drawn with Unicode half
// blocks (two rows of modules per line) in black on white whatever the terminal's colours, with
// a quiet zone around it (quiet_zone_for); each line ends in a newline. nullopt when libqrencode
// is not installed or cannot encode the text. The library is loaded on the first call.
std::optional<std::string> qr_code_text(std::string_view text, unsigned columns);

// The quiet zone for a code `width` modules wide on `columns` columns: the 4 modules a scanner
// expects when they fit (or the width is unknown, 0), else as many as fit, at least 1.
int quiet_zone_for(int width, unsigned columns);

// The drawing itself: `modules` holds `width` rows of `width` modules, dark where the lowest
// bit is set (libqrencode's layout), inside a quiet zone of `quiet_zone` modules.
std::string draw_qr_modules(std::span<const unsigned char> modules, int width, int quiet_zone);

}  // namespace velmora
