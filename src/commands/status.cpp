#include "commands/status.hpp"

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/hints.hpp"
#include "commands/program_check.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/login_fix.hpp"
#include "lib/base/output.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/time_text.hpp"
#include "lib/base/utf8.hpp"
#include "lib/claude/receipt.hpp"
#include "lib/claude/settings.hpp"
#include "lib/json/json.hpp"
#include "lib/os/home.hpp"
#include "lib/store/session_store.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

namespace {

// What the report found out about each gateway's session, for the hints that follow it.
enum class SessionState { usable, missing, unknown };

// One thing the report names that will fail or needs a person's hand. `code` never changes
// from one version to the next: programs reading `status --json` act on it.
struct Problem {
  std::string_view code;
  std::string message;             // as a person reads it
  Json subject = Json::object();   // what it is about: "gateway", "path", "program"
  std::optional<std::string> fix;  // the command that mends it
  // What a "hint: " line after the text report says, on a terminal: often the message itself.
  std::optional<std::string> hint = std::nullopt;
};

// `problem` with its message also given as the hint.
Problem hinted(Problem problem) {
  problem.hint = problem.message;
  return problem;
}

// What the report found. The text goes out line by line, since a keyring lookup may wait for an
// unlock prompt; the JSON form is written whole at the end.
class Report {
 public:
  explicit Report(bool json) : m_json(json) {}
  bool json() const { return m_json; }
  void line(std::string_view text) const {
    if (!m_json) print_out(text);
  }
  // Before a keyring lookup that may wait for an unlock prompt: the lines so far are out, also
  // when standard output is a pipe.
  void flush() const {
    if (!m_json) std::fflush(stdout);
  }
  void add(Problem problem) { problems.push_back(std::move(problem)); }

  Json sessions = Json::array();
  Json settings = Json::array();
  std::vector<Problem> problems;

 private:
  bool m_json;
};

Json subject(std::initializer_list<std::pair<const char*, std::string>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = lossy_utf8(value);
  return out;
}

std::string session_line(const Session& s, SlotKind kind) {
  uint64_t now = now_secs();
  std::string expiry =
      s.expires_at > now ? fmt::format("ends in {}", format_duration(s.expires_at - now)) : std::string("ended");
  return fmt::format("    {}, {}, {}, {}\n", session_identity(s), expiry,
                     s.refresh_token ? "renews itself" : "no refresh token",
                     kind == SlotKind::keyring ? "in the OS secure store" : "in this file");
}

// What the report found for each gateway; nullopt when the credentials file could not be read,
// so nothing is known of any gateway.
using SessionStates = std::optional<std::map<std::string, SessionState>>;

// A loaded session as the JSON form gives it; never a token.
void add_session_members(Json& entry, const Session& s) {
  entry["state"] = s.expires_at > now_secs() ? "valid" : "ended";
  entry["identity"] = session_identity(s);
  entry["expires_at"] = s.expires_at;
  entry["renews_itself"] = s.refresh_token.has_value();
}

// The sessions section.
SessionStates report_sessions(const Credentials& c, Report& report) {
  std::map<std::string, SessionState> states;
  report.line(fmt::format("sessions: {}\n", lossy_utf8(c.path)));
  if (c.load_problem) {
    report.line(fmt::format("  {}\n", with_login_fix(fmt::format("unreadable ({})", *c.load_problem))));
    report.add({"credentials_unreadable", SessionStore::unreadable_message(c), subject({{"path", c.path}}),
                "velmora login <gateway-url>"});
  } else if (c.sessions.empty()) {
    report.line("  none \u2014 run: velmora enroll <gateway-url>\n");
  }
  for (const auto& [origin, slot] : c.sessions) {
    report.line(fmt::format("  {}{}\n", origin, c.current == origin ? " (current)" : ""));
    Json entry = {{"origin", origin},
                  {"current", c.current == origin},
                  {"kept_in", slot.kind == SlotKind::keyring ? "secure_store" : "file"}};
    if (slot.kind == SlotKind::keyring) report.flush();
    auto session = SessionStore::session_in(c, origin);
    if (!session) {
      report.line(fmt::format("    {}\n", session.error().message));
      states[origin] = SessionState::unknown;
      entry["state"] = "unreadable";
      entry["error"] = lossy_utf8(session.error().message);
      // A keyring that cannot be reached, is locked or does not answer: the hint says what helps.
      report.add({"session_unreadable", lossy_utf8(session.error().message), subject({{"gateway", origin}}),
                  std::nullopt, hint_text(session.error())});
    } else if (!*session) {
      const std::string missing =
          with_login_fix("recorded here, but the OS secure store has no session for it", origin);
      report.line(fmt::format("    {}\n", missing));
      states[origin] = SessionState::missing;
      entry["state"] = "missing";
      report.add({"session_missing", fmt::format("{}: {}", origin, missing), subject({{"gateway", origin}}),
                  fmt::format("velmora login {}", origin)});
    } else {
      report.line(session_line(**session, slot.kind));
      states[origin] = SessionState::usable;
      add_session_members(entry, **session);
      if ((*session)->expires_at <= now_secs() && !(*session)->refresh_token)
        report.add(
            hinted({"session_ended",
                    fmt::format("the session for {} has ended and cannot renew itself (no refresh token); to sign "
                                "in again, run: velmora login {}",
                                origin, origin),
                    subject({{"gateway", origin}}), fmt::format("velmora login {}", origin)}));
    }
    report.sessions.push_back(std::move(entry));
  }
  // Older entries that a sign-in into the file left in the secure store, until a run reaches it.
  for (const auto& [origin, service] : c.pending_deletions) {
    report.line(fmt::format("  {}: an older session in the OS secure store waits to be removed\n", origin));
    report.add(
        hinted({"older_session_pending_removal",
                fmt::format("the next sign-out or renewal that reaches the OS secure store holding it ({}) removes the "
                            "older session of {}",
                            service, origin),
                subject({{"gateway", origin}}), std::nullopt}));
  }
  if (c.load_problem) return std::nullopt;
  return states;
}

// The settings file `path` in the report: its pointer, what of it will fail, and its entry of the
// JSON form. `global` for Claude Code's own settings.json. The gateway the hints name is the one
// the file was enrolled for, as its receipt tells: a base URL that enroll did not write there
// (pushed settings may name any address) is never proposed.
void report_settings(const std::string& path, bool global, const SessionStates& states, Report& report) {
  Json entry = {{"scope", global ? "every_session" : "per_launch"}, {"path", lossy_utf8(path)}};
  auto pointer = pointed_at(path);
  if (global) {
    report.line(fmt::format("claude code: {}\n", lossy_utf8(path)));
    if (pointer)
      // Pushed settings may have set both.
      report.line(fmt::format("  every session: ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {}\n",
                              terminal_safe(pointer->base_url), terminal_safe(pointer->key_helper)));
    else
      report.line("  not enrolled \u2014 each session keeps its own login; enroll --global changes that\n");
  } else {
    report.line(fmt::format("per launch: {}\n", lossy_utf8(path)));
    if (pointer)
      report.line(fmt::format("  claude --settings {}\n  ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {}\n",
                              shell_quote(lossy_utf8(path)), terminal_safe(pointer->base_url),
                              terminal_safe(pointer->key_helper)));
    else
      report.line("  none \u2014 run: velmora enroll <gateway-url>\n");
  }
  entry["enrolled"] = pointer.has_value();
  if (!pointer) {
    report.settings.push_back(std::move(entry));
    return;
  }

  auto receipt = read_receipt(path);
  const std::optional<std::string> enrolled_for =
      receipt && *receipt ? std::optional<std::string>((*receipt)->gateway) : std::nullopt;
  auto origin = normalize_gateway(pointer->base_url);
  const bool base_is_ours = !enrolled_for || (origin && *origin == *enrolled_for);
  const std::string gateway = enrolled_for ? *enrolled_for : origin ? *origin : std::string("<gateway-url>");
  // A password or query value in the address is not for a program's log.
  entry["base_url"] = lossy_utf8(redacted_address(pointer->base_url));
  if (origin) entry["gateway"] = *origin;
  entry["api_key_helper"] = lossy_utf8(pointer->key_helper);
  if (auto program = first_program(pointer->key_helper)) {
    auto problem = program_problem(*program);
    entry["helper_runs"] = !problem;
    if (problem) {
      const std::string fix = fmt::format("velmora enroll{} {}", global ? " --global" : "", gateway);
      const bool velmora = enrolled_for || names_velmora_command(pointer->key_helper, k_token_subcommand);
      report.add(hinted({problem->code,
                         fmt::format("apiKeyHelper in {} names {}, which {}; to name this program instead, run: {}{}",
                                     lossy_utf8(path), terminal_safe(*program), problem->text, fix,
                                     velmora ? fmt::format("; to take velmora out of the file, run: velmora unenroll{}",
                                                           global ? " --global" : "")
                                             : std::string()),
                         subject({{"path", path}, {"program", *program}}), fix}));
    }
  }
  report.settings.push_back(std::move(entry));
  if (!origin || !base_is_ours || !states || !pointer->key_helper.ends_with(" token")) return;
  auto state = states->find(*origin);
  if (state == states->end() || state->second == SessionState::missing)
    report.add(
        hinted({"gateway_without_session",
                fmt::format("{} points Claude Code at {}, which has no session here; to sign in, run: velmora login {}",
                            lossy_utf8(path), *origin, *origin),
                subject({{"path", path}, {"gateway", *origin}}), fmt::format("velmora login {}", *origin)}));
}

Json problem_json(const Problem& p) {
  Json out = {{"code", p.code}, {"message", p.message}};
  for (const auto& [key, value] : p.subject.items()) out[key] = value;
  if (p.fix) out["fix"] = *p.fix;
  // The terminal's hint, where it says more than the message.
  if (p.hint && *p.hint != p.message) out["hint"] = lossy_utf8(*p.hint);
  return out;
}

}  // namespace

Result<void> run_status(const StatusCommand& command) {
  auto credentials = VELMORA_TRY(SessionStore().read_all());

  Report report(command.json);
  const auto states = report_sessions(credentials, report);
  const std::string credentials_path = lossy_utf8(credentials.path);
  const bool readable = !credentials.load_problem;
  report_settings(own_settings_path(), false, states, report);
  // The problems in the order a person reads them: the own file's before Claude Code's.
  report_settings(claude_settings_path(), true, states, report);

  SessionStore::drop_without_freeing(std::move(credentials));
  Json policy = {{"present", false}};
  if (auto path = machine_policy_path()) {
    const std::string text =
        fmt::format("machine policy: {} \u2014 private-network mode; helper credentials are refused while it exists",
                    lossy_utf8(*path));
    report.line(fmt::format("  {}\n", text));
    policy = {{"present", true}, {"path", lossy_utf8(*path)}};
    report.add({"machine_policy", text, subject({{"path", *path}}), std::nullopt});
  }

  if (report.json()) {
    Json problems = Json::array();
    for (const Problem& p : report.problems) problems.push_back(problem_json(p));
    Json doc = {
        {"version", k_status_json_version},       {"credentials", {{"path", credentials_path}, {"readable", readable}}},
        {"sessions", std::move(report.sessions)}, {"settings", std::move(report.settings)},
        {"machine_policy", std::move(policy)},    {"problems", std::move(problems)}};
    print_out(write_pretty(doc) + "\n");
    return {};
  }
  // After the whole report, and only for a person: the report itself is read by programs too.
  if (stderr_is_terminal()) {
    std::fflush(stdout);
    for (const Problem& p : report.problems)
      if (p.hint) print_err(fmt::format("hint: {}\n", *p.hint));
  }
  return {};
}

}  // namespace velmora
