#pragma once

#include <optional>
#include <string>

#include "lib/error.hpp"

namespace velmora {

// The line that names the fix for `error` ("hint: …" and a newline), for a person at a
// terminal; nullopt when its cause has none. Built from the error's cause and subject alone,
// never from its message.
std::optional<std::string> hint_for(const Error& error);

}  // namespace velmora
