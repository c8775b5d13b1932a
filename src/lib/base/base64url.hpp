#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Strict base64url without padding; nullopt for "=", foreign characters, a length of 4k+1,
// or non-zero unused bits.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace velmora
