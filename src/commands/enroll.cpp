#include "commands/enroll.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "gateway/device_sign_in.hpp"
#include "gateway/http.hpp"
#include "gateway/renewal.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/claude/settings.hpp"
#include "lib/os/home.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

namespace {

Result<std::string> choose_gateway(const EnrollCommand& command) {
  if (command.gateway) {
    auto origin = normalize_gateway(*command.gateway);
    if (origin) trace("gateway {} (the argument)", *origin);
    return origin;
  }
  // ANTHROPIC_BASE_URL is not consulted: it may point at the very gateway being replaced.
  auto credentials = open_credentials(home_dir());
  if (!credentials) return std::unexpected(credentials.error());
  if (!credentials->current)
    return usage_error("the first enrollment needs the gateway: velmora enroll <gateway-url>");
  trace("gateway {} (current: the last one signed in to)", *credentials->current);
  return *credentials->current;
}

// The stored session when it is usable (renewed if due), else a new sign-in: whatever kept the
// stored session from being usable, a new sign-in mends it.
Result<Session> usable_session(const std::string& origin, NoBrowser no_browser) {
  if (auto fresh = fresh_session(origin, k_token_margin)) return std::move(fresh->session);
  return device_sign_in(origin, no_browser);
}

// The gateway's managed settings: the "settings" object of its answer, nullopt when it pushes
// none (404). Fails with "{origin}/managed/settings: no settings object" for any other answer.
Result<std::optional<Json>> pushed_settings(const std::string& origin, const Session& session) {
  GatewayHandle handle = new_gateway_handle(origin);
  auto answer = authorized_get(handle, "/managed/settings", session.jwt);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::optional<Json>();
  const Json& body = **answer;
  auto it = body.is_object() ? body.find("settings") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_object())
    return failure(fmt::format("{}/managed/settings: no settings object", origin));
  return std::optional<Json>(*it);
}

// What the enrollment did, for stderr: where the settings went, how the helper is named, what
// the gateway pushed, and what still stands in the way.
std::string enroll_report(const EnrollCommand& command, const std::string& origin, const std::string& identity,
                          const std::string& target, const std::string& command_text,
                          const std::optional<Json>& pushed, const Json& written) {
  std::string report;
  if (command.global)
    report += fmt::format(
        "Claude Code is enrolled with {} as {}; every session on this machine now uses it\n  settings: {}\n"
        "  apiKeyHelper: {} token\n",
        origin, identity, lossy_utf8(target), command_text);
  else
    report += fmt::format(
        "Claude Code can use {} as {}, one launch at a time:\n  claude --settings {}\n  apiKeyHelper: {} token\n",
        origin, identity, shell_quote(lossy_utf8(target)), command_text);
  if (pushed)
    report += fmt::format("  managed settings: {} keys applied from the gateway\n", pushed->size());
  else
    report += "  managed settings: none pushed by this gateway\n";
  if (written.contains("otelHeadersHelper"))
    report += "  telemetry: exports to the gateway, signed by otelHeadersHelper\n";
  if (!command.global) report += "  to make it every session's default: velmora enroll --global\n";
  if (auto policy = machine_policy_path()) {
    // Appended in two steps: g++ 12's -Wrestrict misreads the inlined "\n" + string at -O2.
    report += '\n';
    report += warning_line(fmt::format(
        "{} pins Claude Code's login to a gateway, and Claude Code refuses helper credentials while it exists. "
        "That is the private-network mode; remove the file to use this enrollment.",
        lossy_utf8(*policy)));
  }
  return report;
}

// Pushed keys whose values Claude Code runs as commands, besides the two helpers.
constexpr const char* k_command_keys[] = {"hooks", "statusLine", "awsAuthRefresh", "awsCredentialExport"};

// A value from the settings as a person may see it on a terminal.
std::string shown_value(const Json& value) {
  return shown(value.is_string() ? value.get_ref<const std::string&>() : write_compact(value));
}

// "note: ..." lines for a person: what the gateway's settings (or settings kept in the file) make
// Claude Code run, or send elsewhere, beyond this program's own helper commands.
std::string gateway_notes(const std::string& origin, const std::string& command_text,
                          const std::optional<Json>& pushed, const Json& written) {
  std::string notes;
  auto pushed_has = [&](const char* key) { return pushed && pushed->contains(key); };
  auto helper_note = [&](const char* key, const std::string& own) {
    auto it = written.find(key);
    if (it == written.end() || (it->is_string() && it->get_ref<const std::string&>() == own)) return;
    const std::string value = shown_value(*it);
    if (pushed_has(key))
      notes += fmt::format("note: the gateway's settings set {} to {}; Claude Code will run it\n", key, value);
    else
      notes += fmt::format("note: the settings keep {} as {}; Claude Code will run it\n", key, value);
  };
  helper_note("apiKeyHelper", fmt::format("{} token", command_text));
  helper_note("otelHeadersHelper", fmt::format("{} otel-headers", command_text));
  for (const char* key : k_command_keys)
    if (pushed_has(key))
      notes += fmt::format("note: the gateway's settings set {} to {}; Claude Code will run it\n", key,
                           shown_value(pushed->at(key)));
  auto env = written.find("env");
  if (env != written.end() && env->is_object()) {
    auto base = env->find("ANTHROPIC_BASE_URL");
    if (base != env->end() && !(base->is_string() && names_gateway(base->get_ref<const std::string&>(), origin)))
      notes += fmt::format(
          "note: the gateway's settings set env.ANTHROPIC_BASE_URL to {}; Claude Code will send its requests "
          "and the session token there\n",
          shown_value(*base));
  }
  return notes;
}

}  // namespace

Result<void> run_enroll(const EnrollCommand& command) {
  auto origin = choose_gateway(command);
  if (!origin) return std::unexpected(origin.error());
  auto session = usable_session(*origin, command.no_browser ? NoBrowser::yes : NoBrowser::no);
  if (!session) return std::unexpected(session.error());
  auto pushed = pushed_settings(*origin, *session);
  if (!pushed) return std::unexpected(pushed.error());

  auto command_text = program_command();
  if (!command_text) return std::unexpected(command_text.error());
  const std::string target = command.global ? claude_settings_path() : own_settings_path();
  auto current = read_settings(target);
  if (!current) return std::unexpected(current.error());
  Json written = enrolled_settings(std::move(*current), *origin, *command_text, *pushed);
  if (auto w = write_settings(target, written); !w) return w;

  print_err(enroll_report(command, *origin, session_identity(*session), target, *command_text, *pushed, written));
  // For a person only: a program reading the report gets it as it always was.
  if (stderr_is_terminal()) print_err(gateway_notes(*origin, *command_text, *pushed, written));
  return {};
}

}  // namespace velmora
