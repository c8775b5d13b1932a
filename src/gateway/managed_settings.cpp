/*
 * Asks the gateway for its managed settings, keeping "none" (nullopt) apart from a malformed
 * answer, which fails.
 */
#include "gateway/managed_settings.hpp"

#include <fmt/format.h>

namespace velmora {

Result<std::optional<Json>> fetch_managed_settings(const std::string& origin, std::string_view jwt) {
  GatewayHandle handle = new_gateway_handle(origin);
  auto answer = VELMORA_TRY(authorized_get(handle, "/managed/settings", jwt));
  if (!answer) return std::optional<Json>();
  const Json& body = *answer;
  // Only an object is searched; the next test rejects other bodies before using the iterator.
  auto it = body.is_object() ? body.find("settings") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_object())
    return failure(fmt::format("{}/managed/settings: no settings object", origin));
  return std::optional<Json>(*it);
}

}  // namespace velmora
