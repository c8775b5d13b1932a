/*
 * Fetches the model list, taking an answer without a usable list as no models.
 */
#include "gateway/model_list.hpp"

#include <utility>

namespace velmora {

Result<std::optional<Json>> fetch_models(const std::string& origin, std::string_view jwt) {
  GatewayHandle handle = new_gateway_handle(origin);
  auto document = VELMORA_TRY(authorized_get(handle, "/v1/models", jwt));
  if (!document || !document->is_object()) return std::optional<Json>();
  auto it = document->find("data");
  // The end test comes first, as end() must not be dereferenced.
  if (it == document->end() || !it->is_array() || it->empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(*it));
}

}  // namespace velmora
