#pragma once

#include "commands/cli.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// Prints the session token and a newline (Claude Code's apiKeyHelper).
[[nodiscard]] Result<void> run_token(const TokenCommand& command);

// Prints the OTLP header object, or "{}" when the export endpoint is not the gateway.
[[nodiscard]] Result<void> run_otel_headers(const OtelHeadersCommand& command);

}  // namespace velmora
