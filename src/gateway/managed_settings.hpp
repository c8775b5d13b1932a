#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/http.hpp"

namespace velmora {

// The settings the gateway `origin` pushes to Claude Code: the "settings" object of its answer
// to "/managed/settings", asked for with the session token `jwt`; nullopt when it pushes none
// (404). Fails with "{origin}/managed/settings: no settings object" for any other answer, or
// with authorized_get's texts.
[[nodiscard]] Result<std::optional<Json>> fetch_managed_settings(const std::string& origin, std::string_view jwt);

}  // namespace velmora
