#pragma once

#include <optional>
#include <string>

#include "gateway/http.hpp"
#include "gateway/token_answer.hpp"
#include "lib/store/session.hpp"

namespace velmora {

// What the token endpoint made of one refresh. `text` is the soft failure's text or the
// refusal's detail, fit for a terminal, with this request's tokens cut out; `failed` the soft
// failure itself when the request failed, whose cause a person's hint names; `rotated` the new
// refresh token of a 2xx answer that could not be read whole.
struct RefreshAnswer {
  enum class Kind { renewed, refused, soft } kind;
  Tokens tokens;
  std::string text;
  Error failed = {};
  std::optional<std::string> rotated = {};
};

// Sends the refresh grant for `session` (which has a refresh token) to its token endpoint.
// "invalid_grant" is a refusal; any other failure is soft.
RefreshAnswer request_refresh(GatewayHandle& handle, const Session& session);

}  // namespace velmora
