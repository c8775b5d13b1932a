/*
 * Fetches a gateway's sign-in metadata with one GET, then checks status, JSON and record shape in
 * turn, stopping at the first failure.
 */
#include "gateway/discovery.hpp"

#include <fmt/format.h>

#include "lib/json/record.hpp"

namespace velmora {

std::string discovery_url(std::string_view origin) {
  return fmt::format("{}/.well-known/oauth-authorization-server", origin);
}

Result<Discovery> fetch_discovery(GatewayHandle& handle) {
  std::string url = discovery_url(handle.origin());
  auto response = VELMORA_TRY(send_request(handle, HttpRequest{Method::get, url, {}, {}, k_oauth_body_limit}));
  // send_request succeeds whatever the status, so a 404 or 302 answer has to be turned away here,
  // before its body is parsed.
  if (!is_success_status(response.status))
    return failure(fmt::format("{} does not serve the gateway protocol (discovery answered HTTP {})", handle.origin(),
                               response.status),
                   Cause::not_a_gateway, handle.origin());

  auto parsed = VELMORA_TRY(response_json(response, url));
  // Which member was wrong is not shown: the document as a whole is not the gateway's.
  auto values = read_record(parsed.value, k_discovery_record, parsed.duplicates, "");
  if (!values)
    return failure(fmt::format("{}: error decoding response body", url), Cause::not_a_gateway, handle.origin());
  // Positions follow the member order of k_discovery_record, so change both together; the three
  // texts are dereferenced unchecked, while the version may be absent.
  auto& v = *values;
  return Discovery{std::move(*v[0].text), std::move(*v[1].text), std::move(*v[2].text), v[3].number};
}

}  // namespace velmora
