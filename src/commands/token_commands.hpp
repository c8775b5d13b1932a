#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace velmora {

// The two commands Claude Code runs for a credential: apiKeyHelper and otelHeadersHelper.
struct TokenCommand {
  std::optional<std::string> gateway;
};
struct OtelHeadersCommand {
  std::optional<std::string> gateway;
};

// Prints the session token and a newline (Claude Code's apiKeyHelper).
[[nodiscard]] Result<void> run_token(const TokenCommand& command);

// Prints the OTLP header object, or "{}" when the export endpoint is not the gateway.
[[nodiscard]] Result<void> run_otel_headers(const OtelHeadersCommand& command);

}  // namespace velmora
