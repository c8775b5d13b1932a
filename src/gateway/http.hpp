#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/token_answer.hpp"  // how the answers of post_form's exchanges are read
#include "lib/base/error.hpp"
#include "lib/json/json.hpp"

namespace velmora {

class CurlEasy;

struct GatewayOptions {
  // Total limit of one request, from the start of the connection to the last body byte.
  std::chrono::milliseconds time_limit{30000};
};

// A gateway origin and the one HTTP client that every request to it goes through. The client
// (and libcurl with it) comes into being at the first request; it keeps its connections open
// until the handle is dropped.
class GatewayHandle {
 public:
  GatewayHandle(std::string origin, GatewayOptions options);
  GatewayHandle(GatewayHandle&&) noexcept;
  GatewayHandle& operator=(GatewayHandle&&) noexcept;
  ~GatewayHandle();

  // Scheme, host and optional port, no trailing slash; names the gateway in failure texts.
  const std::string& origin() const { return m_origin; }
  const GatewayOptions& options() const { return m_options; }

 private:
  friend struct GatewayClientAccess;
  std::string m_origin;
  GatewayOptions m_options;
  std::unique_ptr<CurlEasy> m_client;
};

// A handle for `origin` (a gateway origin). Nothing is loaded or sent yet, so this cannot fail;
// a client that cannot be built shows at the first request as "builder error".
[[nodiscard]] GatewayHandle new_gateway_handle(std::string origin, GatewayOptions options = {});

enum class Method { get, post };

// The largest answer body taken, by kind: the discovery document, the device authorization
// and every token answer are a few hundred bytes; a model list or pushed settings may be long.
// An answer that passes its limit is cut off as soon as it does.
inline constexpr size_t k_oauth_body_limit = size_t{1} << 20;      // 1 MiB
inline constexpr size_t k_document_body_limit = size_t{16} << 20;  // 16 MiB

struct HttpRequest {
  Method method = Method::get;
  std::string url;  // an absolute URL text, parsed before anything is sent
  // Headers beyond the defaults, "name" in lower case, as they go on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                        // sent with post only
  size_t body_limit = k_oauth_body_limit;  // of the answer's body
};

// Whether `status` is a success (200 to 299): the one test every exchange uses.
constexpr bool is_success_status(int status) { return status >= 200 && status <= 299; }

// A URL as an error text shows it: no user name or password, and safe for a terminal.
std::string shown_url(std::string_view url);

// "{url}: HTTP {status}", followed by " {detail}" when there is a detail: the failure of an
// answer whose status the exchange does not take. `url` is used as given; the caller makes it
// safe to show.
std::string http_status_text(std::string_view url, int status, std::optional<std::string_view> detail = {});

struct HttpResponse {
  int status = 0;
  std::string body;
  // The status and headers arrived but the body did not come whole (closed early, or the time
  // limit ran out while it was arriving). `body` holds what came.
  bool body_failed = false;
  // The body passed this limit and the transfer was stopped there; `body` is empty.
  std::optional<size_t> body_too_large;
};

// Sends `request` and reads its answer to the end, whatever the status. Fails before any
// answer with "{origin}: builder error: {cause}" (URL unparsable, libcurl not loadable),
// "{origin}: builder error for url ({url}): {cause}" (not http or https, no host) or
// "{origin}: error sending request for url ({url}): {cause}" (connection, TLS, time limit, early
// close); the cause is libcurl's or the URL parser's description.
[[nodiscard]] Result<HttpResponse> send_request(GatewayHandle& handle, const HttpRequest& request);

// The whole body, or "{url}: request or response body error" when it did not arrive whole, or
// "{url}: response body larger than {limit}" (the limit as "1 MiB", "16 MiB").
[[nodiscard]] Result<std::string> response_body(const HttpResponse& response, std::string_view url);

// The body as one JSON value. Fails with "{url}: request or response body error",
// "{url}: response body larger than {limit}" or "{url}: error decoding response body" (the
// JSON reader's detail is left out).
[[nodiscard]] Result<ParsedJson> response_json(const HttpResponse& response, std::string_view url);

// GET of the origin followed by `path` with "authorization: Bearer {token}", its answer limited
// to k_document_body_limit. Gives the JSON value of a 2xx answer, nullopt for 404; fails with
// "{origin} rejected the session token" (401, 403), "{url}: HTTP {status}" (other statuses),
// the body texts above, a sending text, or check_credential_endpoint's text for a handle whose
// origin may not carry the token.
[[nodiscard]] Result<std::optional<Json>> authorized_get(GatewayHandle& handle, std::string_view path,
                                                         std::string_view token);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The application/x-www-form-urlencoded body of `pairs`, in order: "k=v" joined with "&", space
// as "+", every byte but ALPHA, DIGIT, "-", ".", "_" and "~" as "%XX" in upper-case hex.
std::string form_encode(const FormPairs& pairs);

// A secret sent in a form and the form's encoding of it: a gateway that quotes the request back
// shows the second, so both are withheld.
std::array<std::string, 2> sent_forms(const std::string& secret);

// Codes and tokens of the gateway `origin` go only to https, or, for a plain-http loopback
// gateway, to http on a loopback host (is_credential_endpoint). Gives the failure for any other
// `url` that parses ("{url}: refusing to send credentials to an endpoint that is not https");
// nothing for a trusted one, or one that does not parse (sending reports that).
[[nodiscard]] Result<void> check_credential_endpoint(std::string_view url, std::string_view origin);

// POSTs the form of `pairs` to `url` (an absolute endpoint URL) and reads the answer, whatever
// its status, up to k_oauth_body_limit. A URL that check_credential_endpoint refuses for the
// handle's origin fails with its text before anything is sent.
[[nodiscard]] Result<HttpResponse> post_form(GatewayHandle& handle, std::string_view url, const FormPairs& pairs);

}  // namespace velmora
