#include "gateway/http.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "gateway/curl.hpp"
#include "gateway/http_trace.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/address/url.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/output.hpp"
#include "lib/base/redaction.hpp"
#include "lib/json/record.hpp"
#include "lib/os/home.hpp"
#include "lib/os/signal_hold.hpp"
#include "lib/os/signal_watch.hpp"
#include "lib/os/trace.hpp"
#include "lib/text/terminal_text.hpp"
#include "lib/text/waiting_line.hpp"

namespace velmora {

namespace {

constexpr std::string_view k_user_agent = "velmora/" VELMORA_VERSION;
constexpr std::string_view k_builder_error = "builder error";
constexpr std::string_view k_sending_error = "error sending request";
constexpr std::string_view k_body_error = "request or response body error";
constexpr std::string_view k_decoding_error = "error decoding response body";

// "{origin}: {description}{ for url (URL)}{: cause}". libcurl's cause may quote what a server
// or its certificate said.
std::string client_failure(std::string_view origin, std::string_view description, std::string_view url,
                           std::string_view cause) {
  std::string text = fmt::format("{}: {}", origin, description);
  if (!url.empty()) text += fmt::format(" for url ({})", shown_url(url));
  if (!cause.empty()) text += fmt::format(": {}", terminal_safe(cause));
  return text;
}

// "1 MiB", "16 MiB"; a limit of another size in KiB or bytes.
std::string size_text(size_t bytes) {
  constexpr size_t k_kib = 1024;
  constexpr size_t k_mib = k_kib * 1024;
  if (bytes >= k_mib && bytes % k_mib == 0) return fmt::format("{} MiB", bytes / k_mib);
  if (bytes >= k_kib && bytes % k_kib == 0) return fmt::format("{} KiB", bytes / k_kib);
  return fmt::format("{} bytes", bytes);
}

// The failure of a body that did not arrive whole or was too large, or nothing. `url` is the
// caller's text, often an endpoint that the gateway named.
std::optional<std::string> body_problem(const HttpResponse& response, std::string_view url) {
  if (response.body_too_large)
    return fmt::format("{}: response body larger than {}", shown_url(url), size_text(*response.body_too_large));
  if (response.body_failed) return fmt::format("{}: {}", shown_url(url), k_body_error);
  return std::nullopt;
}

// The first of `names` that is set to a non-empty value. `chosen` receives the variable's name.
std::string first_env(std::initializer_list<const char*> names, std::string_view* chosen = nullptr) {
  for (const char* name : names) {
    if (const char* v = nonempty_env(name)) {
      if (chosen) *chosen = name;
      return v;
    }
  }
  return {};
}

// libcurl reads some proxy variables itself and not others (never HTTP_PROXY); reading them
// all here, lower case first, gives one rule for every variable. Gives the proxy variable used.
std::string_view apply_proxy_environment(std::string_view scheme, CurlTransfer& transfer) {
  std::string_view variable;
  if (scheme == "https")
    transfer.proxy = first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &variable);
  else
    transfer.proxy = first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}, &variable);
  transfer.no_proxy = first_env({"no_proxy", "NO_PROXY"});
  return variable;
}

// What a failure before any answer is about, for the hint: the proxy when the request went
// through one and could not get past it, else the gateway's host (`origin`).
Result<HttpResponse> sending_failure(std::string message, const CurlOutcome& outcome, std::string_view proxy_variable,
                                     const CurlTransfer& transfer, std::string origin) {
  const bool via_proxy = !proxy_variable.empty();
  switch (outcome.failure) {
    case CurlFailure::resolve_proxy:
    case CurlFailure::proxy: return failure(std::move(message), Cause::proxy_failed, std::string(proxy_variable));
    case CurlFailure::connect:
      if (via_proxy) return failure(std::move(message), Cause::proxy_failed, std::string(proxy_variable));
      return failure(std::move(message), Cause::connection_refused, std::move(origin));
    case CurlFailure::resolve_host: return failure(std::move(message), Cause::name_not_resolved, std::move(origin));
    case CurlFailure::tls_handshake: return failure(std::move(message), Cause::tls_not_spoken, std::move(origin));
    case CurlFailure::tls_verify: return failure(std::move(message), Cause::tls_untrusted, trust_source(transfer));
    case CurlFailure::timeout: return failure(std::move(message), Cause::timed_out, std::move(origin));
    case CurlFailure::none:
    case CurlFailure::other: break;
  }
  return failure(std::move(message));
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the system store together: naming only one of them
// must not leave the other default trusted as well.
void apply_trust_environment(CurlTransfer& transfer) {
  std::string file = first_env({"SSL_CERT_FILE"});
  std::string dir = first_env({"SSL_CERT_DIR"});
  if (!file.empty() || !dir.empty()) transfer.trust = CurlTrust{std::move(file), std::move(dir)};
}

// The URL as it goes to libcurl: no user name or password (they would become a basic
// authorization header) and no fragment.
std::string wire_url(Url url) {
  url.username.clear();
  url.password.clear();
  url.fragment.reset();
  return url.href();
}

}  // namespace

// Gives send_request the lazily built client without making it part of the handle's interface.
struct GatewayClientAccess {
  static Result<CurlEasy*> client(GatewayHandle& handle) {
    if (!handle.m_client) {
      auto made = VELMORA_TRY(CurlEasy::create());
      handle.m_client = std::move(made);
    }
    return handle.m_client.get();
  }
};

GatewayHandle::GatewayHandle(std::string origin, GatewayOptions options)
    : m_origin(std::move(origin)), m_options(options) {}
GatewayHandle::GatewayHandle(GatewayHandle&&) noexcept = default;
GatewayHandle& GatewayHandle::operator=(GatewayHandle&&) noexcept = default;
GatewayHandle::~GatewayHandle() = default;

GatewayHandle new_gateway_handle(std::string origin, GatewayOptions options) {
  return GatewayHandle(std::move(origin), options);
}

Result<HttpResponse> send_request(GatewayHandle& handle, const HttpRequest& request) {
  const std::string& origin = handle.origin();
  auto parsed = parse_url(request.url);
  if (!parsed) return failure(client_failure(origin, k_builder_error, "", parsed.error().message));

  CurlTransfer transfer;
  transfer.url = wire_url(*parsed);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return failure(client_failure(origin, k_builder_error, transfer.url, "URL scheme is not allowed"));
  if (!parsed->host || parsed->host->text.empty())
    return failure(client_failure(origin, k_builder_error, transfer.url, "URL has no host"));

  auto client = GatewayClientAccess::client(handle);
  if (!client) return failure(client_failure(origin, k_builder_error, "", client.error().message));

  transfer.post = request.method == Method::post;
  transfer.user_agent = k_user_agent;
  transfer.time_limit = handle.options().time_limit;
  transfer.body_limit = request.body_limit;
  // Header names go on the wire in lower case; libcurl writes Host in its own spelling whatever
  // it is given, Content-Length only when it is not given one.
  transfer.headers.push_back(fmt::format("user-agent: {}", k_user_agent));
  transfer.headers.push_back("accept: */*");
  for (const auto& [name, value] : request.headers) transfer.headers.push_back(fmt::format("{}: {}", name, value));
  if (transfer.post) {
    // A large form (a long refresh token) would otherwise wait for "100 Continue".
    transfer.headers.push_back("Expect:");
    transfer.headers.push_back(fmt::format("content-length: {}", request.body.size()));
    transfer.body = request.body;
  }
  std::string_view proxy_variable = apply_proxy_environment(parsed->scheme, transfer);
  if (transfer.proxy.empty() || no_proxy_matches(parsed->host->text, transfer.no_proxy)) proxy_variable = {};
  apply_trust_environment(transfer);

  // A person at a terminal is told when the gateway keeps silent, and may end the wait with
  // Ctrl-C, unless a wait of the caller's already takes it, or signals are held for work that
  // must not be cut in two (a refresh and the save of its answer), whose answer Ctrl-C awaits.
  std::optional<ContactingLine> notice;
  std::optional<InterruptWatch> interrupt;
  std::optional<CurlStopWhen> stop;
  if (stderr_is_terminal()) {
    const bool held = SignalHold::active();
    if (!held && !CurlStopWhen::active()) {
      interrupt.emplace();
      stop.emplace([&interrupt] { return interrupt->interrupted(); });
    }
    notice.emplace(origin, !held, stderr_draws());
    transfer.on_progress = [&notice, begun = std::chrono::steady_clock::now()] {
      notice->waited(std::chrono::steady_clock::now() - begun);
    };
  }
  const auto started = trace_start();
  CurlOutcome outcome = (*client)->perform(transfer);
  // The answer came (or the wait ended): the line goes before anything else is written.
  notice.reset();
  stop.reset();
  const bool cancelled_here = interrupt && interrupt->interrupted();
  interrupt.reset();
  trace_request(transfer, proxy_variable, outcome, started);
  if (cancelled_here) return cancelled(fmt::format("cancelled while contacting {}", origin));
  switch (outcome.stage) {
    case CurlStage::not_started: return failure(client_failure(origin, k_builder_error, transfer.url, outcome.cause));
    case CurlStage::no_answer:
      return sending_failure(client_failure(origin, k_sending_error, transfer.url, outcome.cause), outcome,
                             proxy_variable, transfer, parsed->origin());
    case CurlStage::body_failed:
    case CurlStage::body_too_large:
    case CurlStage::complete: break;
  }
  HttpResponse response{outcome.status, std::move(outcome.body), outcome.stage == CurlStage::body_failed, std::nullopt};
  if (outcome.stage == CurlStage::body_too_large) response.body_too_large = request.body_limit;
  return response;
}

std::string shown_url(std::string_view url) { return terminal_safe(without_userinfo(url)); }

std::string http_status_text(std::string_view url, int status, std::optional<std::string_view> detail) {
  if (detail) return fmt::format("{}: HTTP {} {}", url, status, *detail);
  return fmt::format("{}: HTTP {}", url, status);
}

Result<std::string> response_body(const HttpResponse& response, std::string_view url) {
  if (auto problem = body_problem(response, url)) return failure(std::move(*problem));
  return response.body;
}

Result<ParsedJson> response_json(const HttpResponse& response, std::string_view url) {
  if (auto problem = body_problem(response, url)) return failure(std::move(*problem));
  auto parsed = read_json(response.body);
  if (!parsed) {
    std::string shown_text = shown_url(url);
    return failure(fmt::format("{}: {}", shown_text, k_decoding_error), Cause::not_json, shown_text);
  }
  return std::move(*parsed);
}

Result<std::optional<Json>> authorized_get(GatewayHandle& handle, std::string_view path, std::string_view token) {
  std::string url = fmt::format("{}{}", handle.origin(), path);
  VELMORA_TRY(check_credential_endpoint(url, handle.origin()));
  HttpRequest request{
      Method::get, url, {{"authorization", fmt::format("Bearer {}", token)}}, {}, k_document_body_limit};
  auto response = VELMORA_TRY(send_request(handle, request));
  int status = response.status;
  if (is_success_status(status)) {
    auto parsed = VELMORA_TRY(response_json(response, url));
    return std::optional<Json>(std::move(parsed.value));
  }
  // 401: the token itself is refused, and only a new sign-in mends that; 403 may be the
  // identity's rights, which it does not.
  if (status == 401)
    return failure(fmt::format("{} rejected the session token", handle.origin()), Cause::session_rejected,
                   handle.origin());
  if (status == 403) return failure(fmt::format("{} rejected the session token", handle.origin()));
  if (status == 404) return std::optional<Json>();
  return failure(http_status_text(url, status));
}

std::string form_encode(const FormPairs& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      bool unreserved = is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
      if (unreserved) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += k_hex[c >> 4];
        out += k_hex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::array<std::string, 2> sent_forms(const std::string& secret) {
  return {secret, form_encode({{"", secret}}).substr(1)};
}

Result<void> check_credential_endpoint(std::string_view url, std::string_view origin) {
  // A URL that does not parse at all is left to send_request's "builder error".
  if (parse_url(url) && !is_credential_endpoint(url, origin))
    return failure(fmt::format("{}: refusing to send credentials to an endpoint that is not https", shown_url(url)));
  return {};
}

Result<HttpResponse> post_form(GatewayHandle& handle, std::string_view url, const FormPairs& pairs) {
  // The form carries device codes and refresh tokens.
  VELMORA_TRY(check_credential_endpoint(url, handle.origin()));
  HttpRequest request{Method::post,
                      std::string(url),
                      {{"content-type", "application/x-www-form-urlencoded"}},
                      form_encode(pairs),
                      k_oauth_body_limit};
  return send_request(handle, request);
}

}  // namespace velmora
