#pragma once

#include <string>

#include "lib/store/session.hpp"

namespace velmora {

enum class NoBrowser { yes, no };

// Signs in to `origin` with the device grant, stores the session and makes the gateway current.
// Prints its progress and report on standard error.
[[nodiscard]] Result<Session> device_sign_in(const std::string& origin, NoBrowser no_browser);

}  // namespace velmora
