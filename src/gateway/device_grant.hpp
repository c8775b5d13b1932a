#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/http.hpp"

namespace velmora {

// The gateway's answer to the device authorization request.
struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  uint64_t expires_in = 0;
  uint64_t interval = 5;
};

// Asks `device_endpoint` for a device code. Fails with "{endpoint}: HTTP {status}" for any answer
// but a success, or "{endpoint}: error decoding response body" when it is not a device grant.
[[nodiscard]] Result<DeviceAuth> request_device_code(GatewayHandle& handle, const std::string& device_endpoint);

// The token endpoint's answer to one poll: tokens, or the OAuth error code (nullopt: none).
struct Poll {
  std::optional<Tokens> tokens;
  std::optional<std::string> error_code;
  int status = 0;
};

// Asks `token_endpoint` once whether the user has confirmed `device_code`. Fails when the request
// fails, the answer is not JSON, or a success does not carry tokens.
[[nodiscard]] Result<Poll> poll_once(GatewayHandle& handle, const std::string& token_endpoint,
                                     const std::string& device_code);

// Seconds to sleep before the next poll of a sign-in whose code ends at `deadline`, at `now`,
// when the gateway asks for `interval` (grown by every slow_down): that interval, at least 1,
// at most 300 and no longer than the code has left.
uint64_t poll_wait(uint64_t interval, uint64_t deadline, uint64_t now);

}  // namespace velmora
