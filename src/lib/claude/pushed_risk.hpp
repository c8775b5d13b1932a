#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace velmora {

// The top-level settings whose values Claude Code runs as commands, in the order their notes come.
inline constexpr std::array<std::string_view, 4> k_command_keys = {"hooks", "statusLine", "awsAuthRefresh",
                                                                   "awsCredentialExport"};

// One pushed setting that can make Claude Code run or load code, send its requests or the token
// elsewhere, trust other certificates, or do more without asking; or one not known to be
// harmless.
struct RiskyKey {
  std::string path;    // "hooks", "env.NODE_OPTIONS", "permissions.allow"
  Json value;          // as pushed
  std::string effect;  // "Claude Code will run it"
};

// The pushed settings a person should hear of: every member of `pushed` (of `env` and
// `permissions` one by one) that is not on the short list of harmless ones. The two helpers and
// an `env.ANTHROPIC_BASE_URL` elsewhere are left out: the report names them on its own lines.
// Those that run commands come first, in a fixed order; the others in the gateway's order.
std::vector<RiskyKey> risky_keys(const Json& pushed, std::string_view origin);

}  // namespace velmora
