#include "gateway/device_grant.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/redaction.hpp"
#include "lib/json/record.hpp"

namespace velmora {

namespace {

Result<DeviceAuth> read_device_auth(const ParsedJson& parsed) {
  auto f = VELMORA_TRY(read_record(parsed.value, k_device_authorization_record, parsed.duplicates));
  return DeviceAuth{*f[0].text, *f[1].text, *f[2].text, f[3].text, *f[4].number, *f[5].number};
}

// The longest wait between two polls, whatever interval the gateway asks for.
constexpr uint64_t k_longest_poll_wait = 300;

}  // namespace

Result<DeviceAuth> request_device_code(GatewayHandle& handle, const std::string& device_endpoint) {
  auto response = VELMORA_TRY(post_form(handle, device_endpoint, {{"client_id", "velmora"}}));
  if (!is_success_status(response.status))
    return failure(http_status_text(shown_url(device_endpoint), response.status));
  auto parsed = VELMORA_TRY(response_json(response, device_endpoint));
  auto auth = read_device_auth(parsed);
  if (!auth)
    return failure(fmt::format("{}: error decoding response body", shown_url(device_endpoint)), Cause::not_a_gateway,
                   handle.origin());
  return auth;
}

Result<Poll> poll_once(GatewayHandle& handle, const std::string& token_endpoint, const std::string& device_code) {
  auto response = VELMORA_TRY(post_form(handle, token_endpoint,
                                        {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                         {"device_code", device_code},
                                         // Public clients identify themselves on the token request.
                                         {"client_id", "velmora"}}));
  auto parsed = VELMORA_TRY(response_json(response, token_endpoint));
  Poll poll;
  poll.status = response.status;
  if (is_success_status(response.status)) {
    auto tokens = read_tokens(parsed);
    const auto sent = sent_forms(device_code);
    // The reader quotes numbers of the answer, which may echo the device code.
    if (!tokens)
      return failure(fmt::format("{}: {}", shown_url(token_endpoint),
                                 without_secrets(tokens.error().message, {sent[0], sent[1]})));
    poll.tokens = std::move(*tokens);
    return poll;
  }
  poll.error_code = read_oauth_error(parsed.value).code;
  return poll;
}

// No longer than the code has left, so that the last poll is made while the code still holds,
// and small enough for any clock's arithmetic.
uint64_t poll_wait(uint64_t interval, uint64_t deadline, uint64_t now) {
  uint64_t left = deadline > now ? deadline - now : 0;
  uint64_t wait = std::min(std::min(interval, k_longest_poll_wait), left);
  return wait == 0 ? 1 : wait;
}

}  // namespace velmora
