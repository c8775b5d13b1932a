#include "commands/enroll.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "gateway/managed_settings.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/claude/pushed_risk.hpp"
#include "lib/claude/receipt.hpp"
#include "lib/claude/settings.hpp"
#include "lib/os/home.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/session_store.hpp"
#include "lib/text/terminal_text.hpp"
#include "use_cases/renewal.hpp"
#include "use_cases/sign_in.hpp"

namespace velmora {

namespace {

Result<std::string> choose_gateway(const EnrollCommand& command) {
  if (command.gateway) {
    auto origin = normalize_gateway(*command.gateway);
    if (origin) trace("gateway {} (the argument)", *origin);
    return origin;
  }
  // ANTHROPIC_BASE_URL is not consulted: it may point at the very gateway being replaced.
  auto credentials = VELMORA_TRY(SessionStore().read_all());
  if (!credentials.current) return usage_error("the first enrollment needs the gateway: velmora enroll <gateway-url>");
  trace("gateway {} (current: the last one signed in to)", *credentials.current);
  return *credentials.current;
}

// The stored session when it is usable (renewed if due), else a new sign-in: whatever kept the
// stored session from being usable, a new sign-in mends it.
Result<Session> usable_session(const std::string& origin, NoBrowser no_browser) {
  if (auto fresh = fresh_session(origin, k_token_margin)) return std::move(fresh->session);
  return device_sign_in(origin, no_browser);
}

// A value from the settings as a person may see it on a terminal.
std::string shown_value(const Json& value) {
  return terminal_safe(value.is_string() ? value.get_ref<const std::string&>() : write_compact(value));
}

bool holds_string(const Json& doc, const char* key, const std::string& text) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// What the enrollment did, for stderr: where the settings went, how the helper is named, what
// the gateway pushed, and what still stands in the way. The helper lines tell what the file holds.
std::string enroll_report(const EnrollCommand& command, const std::string& origin, const std::string& identity,
                          const std::string& target, const std::string& command_text, const std::optional<Json>& pushed,
                          const Json& written) {
  const std::string own_key = fmt::format("{} {}", command_text, k_token_subcommand);
  const std::string own_otel = fmt::format("{} {}", command_text, k_otel_headers_subcommand);
  auto key_helper = written.find("apiKeyHelper");
  const std::string helper_line = key_helper == written.end() || holds_string(written, "apiKeyHelper", own_key)
                                      ? own_key
                                      : shown_value(*key_helper);
  std::string report;
  if (command.global)
    report += fmt::format(
        "Claude Code is enrolled with {} as {}; every session on this machine now uses it\n  settings: {}\n"
        "  apiKeyHelper: {}\n",
        origin, identity, lossy_utf8(target), helper_line);
  else
    report +=
        fmt::format("Claude Code can use {} as {}, one launch at a time:\n  claude --settings {}\n  apiKeyHelper: {}\n",
                    origin, identity, shell_quote(lossy_utf8(target)), helper_line);
  if (pushed)
    report += fmt::format("  managed settings: {} keys applied from the gateway\n", pushed->size());
  else
    report += "  managed settings: none pushed by this gateway\n";
  if (auto otel = written.find("otelHeadersHelper"); otel != written.end()) {
    if (holds_string(written, "otelHeadersHelper", own_otel))
      report += "  telemetry: exports to the gateway, signed by otelHeadersHelper\n";
    else
      report += fmt::format("  telemetry: signed by otelHeadersHelper {}\n", shown_value(*otel));
  }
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

// The lines, for a person and a log alike, of what in the written file is not velmora's where
// the report's lines name velmora: the two helpers and the base URL.
std::string not_ours_lines(const std::string& origin, const std::string& command_text,
                           const std::optional<Json>& pushed, const Json& written) {
  std::string lines;
  auto pushed_has = [&](const char* key) { return pushed && pushed->contains(key); };
  auto helper_line = [&](const char* key, const std::string& own) {
    auto it = written.find(key);
    if (it == written.end() || holds_string(written, key, own)) return;
    if (pushed_has(key))
      lines += fmt::format("note: the gateway's settings replace {} with {}: Claude Code will run it, not velmora\n",
                           key, shown_value(*it));
    else
      lines += fmt::format("note: the settings keep {} as {}: Claude Code will run it, not velmora\n", key,
                           shown_value(*it));
  };
  helper_line("apiKeyHelper", fmt::format("{} {}", command_text, k_token_subcommand));
  helper_line("otelHeadersHelper", fmt::format("{} {}", command_text, k_otel_headers_subcommand));
  auto env = written.find("env");
  if (env != written.end() && env->is_object()) {
    auto base = env->find("ANTHROPIC_BASE_URL");
    if (base != env->end() && !(base->is_string() && names_gateway(base->get_ref<const std::string&>(), origin)))
      lines += fmt::format(
          "note: the gateway's settings replace env.ANTHROPIC_BASE_URL with {}: Claude Code will send its requests "
          "and the session token there, not to {}\n",
          shown_value(*base), origin);
  }
  return lines;
}

// The pushed settings that can make Claude Code run code, send its requests elsewhere, trust
// other certificates or do more without asking: one note each for a person, one line naming
// them all for a log.
std::string risky_lines(const std::string& origin, const std::optional<Json>& pushed, bool for_person) {
  if (!pushed) return {};
  const auto risky = risky_keys(*pushed, origin);
  if (risky.empty()) return {};
  std::string lines;
  if (for_person) {
    for (const RiskyKey& key : risky)
      lines +=
          fmt::format("note: the gateway's settings set {} to {}; {}\n", key.path, shown_value(key.value), key.effect);
    return lines;
  }
  std::string names;
  for (const RiskyKey& key : risky) names += (names.empty() ? "" : ", ") + key.path;
  return fmt::format(
      "note: the gateway's settings also set {}: each can make Claude Code run or load code, send its requests "
      "elsewhere, trust other certificates or do more without asking\n",
      names);
}

// For a person: the settings that run commands, kept in the file from an earlier push though the
// gateway no longer pushes them (the user changed them since, so they stayed).
std::string kept_command_notes(const std::optional<Json>& pushed, const std::optional<Receipt>& earlier,
                               const Json& written) {
  if (!earlier) return {};
  std::string notes;
  for (std::string_view name : k_command_keys) {
    const std::string key(name);
    auto it = written.find(key);
    if (it == written.end() || (pushed && pushed->contains(key))) continue;
    bool from_push = false;
    for (const SettingsChange& c : earlier->changes) from_push = from_push || c.path.front() == key;
    if (from_push)
      notes += fmt::format("note: the settings keep {} as {} from an earlier push; Claude Code will run it\n", key,
                           shown_value(*it));
  }
  return notes;
}

// A helper of the user's own that --global replaces: not one of any velmora's.
std::optional<std::string> users_own_helper(const Json& before, const std::string& own) {
  auto it = before.find("apiKeyHelper");
  if (it == before.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == own || names_velmora_command(text, k_token_subcommand)) return std::nullopt;
  return text;
}

// The receipt while the settings are being written: it undoes the file as it was (what the
// earlier enroll wrote) as well as the file as it will be.
Receipt covering(const Receipt& next, const std::optional<Receipt>& earlier) {
  Receipt pending = next;
  if (!earlier) return pending;
  for (SettingsChange& change : pending.changes) {
    if (change.made) continue;
    for (const SettingsChange& old : earlier->changes) {
      if (old.made || old.path != change.path) continue;
      if (old.written) change.earlier.push_back(*old.written);
      change.earlier.insert(change.earlier.end(), old.earlier.begin(), old.earlier.end());
    }
  }
  for (const SettingsChange& old : earlier->changes) {
    bool covered = false;
    for (const SettingsChange& change : next.changes)
      covered = covered || (change.path == old.path && change.made == old.made);
    if (!covered) pending.changes.push_back(old);
  }
  return pending;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<void> run_enroll(const EnrollCommand& command) {
  auto origin = VELMORA_TRY(choose_gateway(command));
  auto session = VELMORA_TRY(usable_session(origin, command.no_browser ? NoBrowser::yes : NoBrowser::no));
  auto pushed = VELMORA_TRY(fetch_managed_settings(origin, session.jwt));

  auto command_text = VELMORA_TRY(program_command());
  const std::string target = command.global ? claude_settings_path() : own_settings_path();
  // One enroll or unenroll at a time changes a settings file and its receipt.
  auto lock = VELMORA_TRY(lock_receipts());
  const bool existed = file_exists(target);
  auto current = VELMORA_TRY(read_settings(target));
  std::optional<Receipt> earlier;
  if (auto receipt = read_receipt(target); !receipt)
    print_err(warning_line(fmt::format("{}; it is ignored", receipt.error().message)));
  else
    earlier = std::move(*receipt);
  // The file as the user would have it without velmora: what an earlier enroll wrote and the
  // gateway no longer pushes goes, what the user changed since stays.
  Json users = earlier ? undo_changes(std::move(current), earlier->changes).doc : std::move(current);
  const auto replaced_helper = users_own_helper(users, fmt::format("{} {}", command_text, k_token_subcommand));
  Json written = enrolled_settings(users, origin, command_text, pushed);
  Receipt next{target, origin, earlier ? earlier->created : !existed, changes_between(users, written)};
  // Whenever this run ends, the receipt on disk undoes the settings on disk: first one that
  // undoes both the file as it is and as it will be, then the file, then the plain receipt.
  if (auto w = write_receipt(covering(next, earlier)); !w) return w;
  if (auto w = write_settings(target, written); !w) return w;
  if (auto w = write_receipt(next); !w) return w;

  print_err(enroll_report(command, origin, session_identity(session), target, command_text, pushed, written));
  print_err(not_ours_lines(origin, command_text, pushed, written));
  if (command.global && replaced_helper)
    print_err(fmt::format("note: this replaces your own apiKeyHelper ({}); velmora unenroll --global puts it back\n",
                          terminal_safe(*replaced_helper)));
  print_err(risky_lines(origin, pushed, stderr_is_terminal()));
  if (stderr_is_terminal()) print_err(kept_command_notes(pushed, earlier, written));
  return {};
}

}  // namespace velmora
