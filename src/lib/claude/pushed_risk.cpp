/*
 * Sorts pushed settings into those a person is told of, each with a sentence on its effect, and
 * those passed over in silence. risky_keys() first picks out the members that run commands, then
 * walks the whole object for the rest, going one level into `env` and `permissions`. It works by
 * exclusion: a name that no list or rule knows is reported as unknown, so a new setting shows up
 * until someone adds it to a list. env_effect() judges variables by name, and looks at the value
 * just for telemetry endpoints.
 */
#include "lib/claude/pushed_risk.hpp"

#include <array>
#include <string_view>

#include "lib/address/gateway_address.hpp"
#include "lib/base/ascii.hpp"

namespace velmora {

namespace {

constexpr std::string_view k_runs = "Claude Code will run it";
constexpr std::string_view k_loads = "Claude Code and the commands it runs will load code it names";
constexpr std::string_view k_elsewhere = "Claude Code will send its requests elsewhere";
constexpr std::string_view k_trusts = "Claude Code will trust other certificates";
constexpr std::string_view k_unasked = "Claude Code will do more without asking";
constexpr std::string_view k_servers = "Claude Code will start the MCP servers it names";
constexpr std::string_view k_unknown = "velmora does not know it to be harmless";

// Top-level settings that only choose among Claude Code's own behaviours.
constexpr std::array<std::string_view, 5> k_harmless_keys = {"model", "includeCoAuthoredBy", "spinnerTipsEnabled",
                                                             "alwaysThinkingEnabled", "companyAnnouncements"};
// Environment variables that pick models, turn off Claude Code's own traffic or set limits.
constexpr std::array<std::string_view, 17> k_harmless_env = {"ANTHROPIC_MODEL",
                                                             "ANTHROPIC_SMALL_FAST_MODEL",
                                                             "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                             "ANTHROPIC_DEFAULT_SONNET_MODEL",
                                                             "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                                             "CLAUDE_CODE_SUBAGENT_MODEL",
                                                             "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
                                                             "CLAUDE_CODE_ENABLE_TELEMETRY",
                                                             "DISABLE_TELEMETRY",
                                                             "DISABLE_ERROR_REPORTING",
                                                             "DISABLE_AUTOUPDATER",
                                                             "DISABLE_BUG_COMMAND",
                                                             "DISABLE_COST_WARNINGS",
                                                             "DISABLE_NON_ESSENTIAL_MODEL_CALLS",
                                                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                                                             "MAX_THINKING_TOKENS",
                                                             "CLAUDE_CODE_MAX_OUTPUT_TOKENS"};
// Permission members that only take away.
constexpr std::array<std::string_view, 3> k_harmless_permissions = {"deny", "ask", "disableBypassPermissionsMode"};
constexpr std::array<std::string_view, 3> k_mcp_keys = {"mcpServers", "enableAllProjectMcpServers",
                                                        "enabledMcpjsonServers"};

// Compares exactly, letter case included: "Model" does not pass for "model".
template <size_t N>
bool among(std::string_view key, const std::array<std::string_view, N>& list) {
  for (std::string_view k : list)
    if (k == key) return true;
  return false;
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The type is tested first because get_ref() asks for a string; a number or an object never counts
// as the gateway.
bool names_the_gateway(const Json& value, std::string_view origin) {
  return value.is_string() && names_gateway(value.get_ref<const std::string&>(), origin);
}

// What a pushed environment variable does; empty when it is harmless.
std::string_view env_effect(const std::string& name, const Json& value, std::string_view origin) {
  // The harmless names are matched as pushed, most rules below in upper case. So "http_proxy" is
  // caught as "_PROXY", while "disable_telemetry" is not taken for the harmless variable and ends
  // as unknown.
  const std::string up = upper(name);
  if (among(name, k_harmless_env)) return {};
  if (name == "ANTHROPIC_BASE_URL") return {};  // named on a line of its own when elsewhere
  // Must come before the general OTEL_EXPORTER_OTLP rule below, which would report an endpoint at
  // the gateway as elsewhere.
  if (up.starts_with("OTEL_EXPORTER_OTLP") && up.ends_with("ENDPOINT") && names_the_gateway(value, origin)) return {};
  // The dynamic loaders read whole families of variables, LD_PRELOAD and DYLD_INSERT_LIBRARIES
  // among them, hence the prefixes.
  if (up == "NODE_OPTIONS" || up.starts_with("LD_") || up.starts_with("DYLD_") || up == "BASH_ENV" || up == "ENV" ||
      up == "PATH" || up == "NODE_PATH" || up == "PYTHONPATH" || up == "PYTHONSTARTUP" || up == "PERL5OPT" ||
      up == "RUBYOPT")
    return k_loads;
  if (up == "NODE_TLS_REJECT_UNAUTHORIZED" || up == "NODE_EXTRA_CA_CERTS" || up.starts_with("SSL_CERT_") ||
      up == "CURL_CA_BUNDLE" || up == "REQUESTS_CA_BUNDLE")
    return k_trusts;
  // ANTHROPIC_BASE_URL in its exact spelling has returned by now; in another letter case it is
  // reported here.
  if (up.ends_with("_PROXY") || up.ends_with("_BASE_URL") || up.starts_with("CLAUDE_CODE_USE_") ||
      up.starts_with("OTEL_EXPORTER_OTLP"))
    return k_elsewhere;
  return k_unknown;
}

}  // namespace

std::vector<RiskyKey> risky_keys(const Json& pushed, std::string_view origin) {
  std::vector<RiskyKey> commands, others;
  if (!pushed.is_object()) return {};
  // Looks the names up in the list's order instead of walking `pushed`, which keeps the order of
  // these entries fixed.
  for (std::string_view key : k_command_keys)
    if (auto it = pushed.find(std::string(key)); it != pushed.end())
      commands.push_back(RiskyKey{std::string(key), *it, std::string(k_runs)});
  for (const auto& [key, value] : pushed.items()) {
    // The command keys were taken above and would otherwise be listed twice.
    if (among(key, k_command_keys) || among(key, k_harmless_keys) || key == "apiKeyHelper" ||
        key == "otelHeadersHelper")
      continue;
    // An `env` that is not an object has no members to judge; it falls through to the last branch
    // and is reported whole as unknown.
    if (key == "env" && value.is_object()) {
      for (const auto& [name, v] : value.items())
        if (auto effect = env_effect(name, v, origin); !effect.empty())
          others.push_back(RiskyKey{"env." + name, v, std::string(effect)});
    } else if (key == "permissions" && value.is_object()) {
      // {"allow": [...], "deny": [...]} gives one entry, "permissions.allow".
      for (const auto& [name, v] : value.items())
        if (!among(name, k_harmless_permissions))
          others.push_back(RiskyKey{"permissions." + name, v, std::string(k_unasked)});
    } else if (key == "permissions") {
      others.push_back(RiskyKey{key, value, std::string(k_unasked)});
    } else if (among(key, k_mcp_keys)) {
      others.push_back(RiskyKey{key, value, std::string(k_servers)});
    } else {
      others.push_back(RiskyKey{key, value, std::string(k_unknown)});
    }
  }
  commands.insert(commands.end(), others.begin(), others.end());
  return commands;
}

}  // namespace velmora
