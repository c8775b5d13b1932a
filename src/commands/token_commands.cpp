#include "commands/token_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/address/gateway_address.hpp"
#include "lib/base/output.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/utf8.hpp"
#include "lib/json/json.hpp"
#include "lib/os/home.hpp"
#include "lib/text/terminal_text.hpp"
#include "use_cases/renewal.hpp"

namespace velmora {

namespace {

// Where an OTLP exporter sends telemetry: each signal's own variable first, the generic one
// otherwise. Any of them may take the header object to its collector.
constexpr const char* k_generic_endpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr const char* k_signal_endpoints[] = {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT",
                                              "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"};

struct ForeignEndpoint {
  const char* variable;
  std::string value;
};

// The first endpoint variable that is set, not empty, and does not name `origin`. One that is
// not UTF-8 is taken for foreign, since an exporter may still read a host out of it
// ("http://evil.example:4318/\xff" sends to evil.example).
std::optional<ForeignEndpoint> foreign_endpoint(std::string_view origin) {
  const char* generic = nonempty_env(k_generic_endpoint);
  if (generic && !is_valid_utf8(generic)) return ForeignEndpoint{k_generic_endpoint, lossy_utf8(generic)};
  if (generic && !names_gateway(generic, origin)) return ForeignEndpoint{k_generic_endpoint, generic};
  for (const char* variable : k_signal_endpoints) {
    const char* value = nonempty_env(variable);
    if (value == nullptr) continue;
    if (!is_valid_utf8(value)) return ForeignEndpoint{variable, lossy_utf8(value)};
    if (!names_gateway(value, origin)) return ForeignEndpoint{variable, value};
  }
  return std::nullopt;
}

}  // namespace

Result<void> run_token(const TokenCommand& command) {
  auto fresh = VELMORA_TRY(fresh_session(command.gateway, k_token_margin));
  print_out(fmt::format("{}\n", fresh.session.jwt));
  return {};
}

Result<void> run_otel_headers(const OtelHeadersCommand& command) {
  // The session is obtained (and renewed) before the endpoint is looked at.
  auto fresh = VELMORA_TRY(fresh_session(command.gateway, k_otel_margin));
  if (auto foreign = foreign_endpoint(fresh.origin)) {
    // Telemetry bound elsewhere must not carry the gateway's credential, and the notice must not
    // carry the collector's: the value is quoted less its user information and fragment values,
    // and at a terminal rendered as outside text is.
    const std::string value = without_credentials(foreign->value);
    print_err(velmora_line(fmt::format("{} is {}, not the gateway; withholding the session token", foreign->variable,
                                       stderr_is_terminal() ? terminal_safe_whole(value) : value)));
    print_out("{}\n");
    return {};
  }
  Json headers = Json::object();
  headers["Authorization"] = fmt::format("Bearer {}", fresh.session.jwt);
  print_out(fmt::format("{}\n", write_compact(headers)));
  return {};
}

}  // namespace velmora
