/*
 * Answers two requests for credentials on standard output: the bare session token, or a JSON
 * object of headers for telemetry export. Both first obtain a session through fresh_session, each
 * with its own margin, and print nothing to stdout when that fails.
 */
#include "commands/helpers.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "gateway/renewal.hpp"
#include "lib/fs.hpp"
#include "lib/gateway_address.hpp"
#include "lib/json.hpp"
#include "lib/output.hpp"

namespace velmora {

Result<void> run_token(const TokenCommand& command) {
  auto fresh = fresh_session(command.gateway, k_token_margin);
  if (!fresh) return std::unexpected(fresh.error());
  print_out(fmt::format("{}\n", fresh->session.jwt));
  return {};
}

Result<void> run_otel_headers(const OtelHeadersCommand& command) {
  // The session is obtained (and renewed) before the endpoint is looked at.
  auto fresh = fresh_session(command.gateway, k_otel_margin);
  if (!fresh) return std::unexpected(fresh.error());
  const char* endpoint = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint && *endpoint && is_valid_utf8(endpoint) && !names_gateway(endpoint, fresh->origin)) {
    // Telemetry bound elsewhere must not carry the gateway's credential.
    print_err(fmt::format(
        "velmora: OTEL_EXPORTER_OTLP_ENDPOINT is {}, not the gateway; withholding the session token\n",
        endpoint));
    // These braces are the finished output, an empty JSON object, not a format placeholder. The
    // run still succeeds, so a reader of stdout gets valid JSON with no headers in it.
    print_out("{}\n");
    return {};
  }
  Json headers = Json::object();
  headers["Authorization"] = fmt::format("Bearer {}", fresh->session.jwt);
  print_out(fmt::format("{}\n", write_compact(headers)));
  return {};
}

}  // namespace velmora
