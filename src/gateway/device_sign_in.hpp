#pragma once

#include <string>
#include <string_view>

#include "lib/session.hpp"

namespace velmora {

enum class NoBrowser { yes, no };

// Signs in to `origin` with the device grant, stores the session and makes the gateway current.
// Prints its progress and report on standard error.
[[nodiscard]] Result<Session> device_sign_in(const std::string& origin, NoBrowser no_browser);

// Starts the browser on `link`, detached, with null streams; whether it started.
bool open_browser(std::string_view link);

}  // namespace velmora
