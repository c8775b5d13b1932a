#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/http.hpp"

namespace velmora {

// The gateway's authorization-server metadata.
struct Discovery {
  std::string issuer;  // read as given; the sign-in checks that it is the gateway's origin
  std::string device_authorization_endpoint;
  std::string token_endpoint;
  std::optional<uint64_t> gateway_protocol_version;  // read, never acted on

  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// "{origin}/.well-known/oauth-authorization-server": where the gateway `origin` publishes it.
std::string discovery_url(std::string_view origin);

// GETs discovery_url(origin). Fails with the sending text, with
// "{origin} does not serve the gateway protocol (discovery answered HTTP {status})" for a
// status outside 200 to 299 (redirects are not followed), or with "{url}: request or response
// body error" / "{url}: error decoding response body" (any JSON or record problem).
[[nodiscard]] Result<Discovery> fetch_discovery(GatewayHandle& handle);

}  // namespace velmora
