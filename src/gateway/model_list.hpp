#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/http.hpp"

namespace velmora {

// The models the gateway `origin` serves: the "data" list of its answer to "/v1/models", asked
// for with the session token `jwt`, entries as they came. nullopt when it serves none: a 404,
// an answer that is not an object, or "data" missing, not a list or empty. Fails with
// authorized_get's texts.
[[nodiscard]] Result<std::optional<Json>> fetch_models(const std::string& origin, std::string_view jwt);

}  // namespace velmora
