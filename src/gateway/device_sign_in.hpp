#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/store/session.hpp"

namespace velmora {

enum class NoBrowser { yes, no };

// Signs in to `origin` with the device grant, stores the session and makes the gateway current.
// Prints its progress and report on standard error.
[[nodiscard]] Result<Session> device_sign_in(const std::string& origin, NoBrowser no_browser);

// Seconds to sleep before the next poll of a sign-in whose code ends at `deadline`, at `now`,
// when the gateway asks for `interval` (grown by every slow_down): that interval, at least 1,
// at most 300 and no longer than the code has left.
uint64_t poll_wait(uint64_t interval, uint64_t deadline, uint64_t now);

// Starts the browser on `link`, detached, with null streams; whether it started.
bool open_browser(std::string_view link);

}  // namespace velmora
