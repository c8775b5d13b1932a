#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace velmora {

// What names the fix for `error`, for a person at a terminal; nullopt when its cause has none.
// Built from the error's cause and subject, and the gateway address as the person typed it
// (`typed_gateway`, when the command had one); the message only tells a keyring failure of a
// sign-out (its removal text) from others of the same cause.
std::optional<std::string> hint_text(const Error& error,
                                     const std::optional<std::string>& typed_gateway = std::nullopt);

// That text as the line a terminal shows: "hint: …" and a newline.
std::optional<std::string> hint_for(const Error& error, const std::optional<std::string>& typed_gateway = std::nullopt);

}  // namespace velmora
