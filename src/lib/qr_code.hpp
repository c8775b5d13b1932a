#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// `text` as a QR code for a terminal, drawn with Unicode half blocks (two rows of modules per
// line) in black on white whatever the terminal's colours, with a quiet zone around it; each
// line ends in a newline. nullopt when libqrencode is not installed or cannot encode the text.
// The library is loaded on the first call.
std::optional<std::string> qr_code_text(std::string_view text);

// The drawing itself: `modules` holds `width` rows of `width` modules, dark where the lowest
// bit is set (libqrencode's layout).
std::string draw_qr_modules(std::span<const unsigned char> modules, int width);

}  // namespace velmora
