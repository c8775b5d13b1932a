#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Text that a gateway sent (or that a token's claims carry), made safe to write to a terminal.
// Every C0 control (U+0000 to U+001F), DEL (U+007F) and C1 control (U+0080 to U+009F) becomes
// "\x" and its two lower-case hex digits: ESC shows as "\x1b", CR as "\x0d", CSI as "\x9b". A
// byte that is not part of well-formed UTF-8 is shown the same way. Everything else, backslash
// included, stays byte for byte, so well-formed text prints exactly as it came; the escapes are
// for a person to read, not to be decoded again.
std::string shown(std::string_view text);

// Whether `text` holds a character that shown() rewrites.
bool has_control_character(std::string_view text);

}  // namespace velmora
