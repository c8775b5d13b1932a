#include "commands/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/hints.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/login_fix.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/claude/settings.hpp"
#include "lib/os/home.hpp"
#include "lib/store/credentials.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

namespace {

// What the report found out about each gateway's session, for the hints that follow it.
enum class SessionState { usable, missing, unknown };

// The "hint: …" lines shown after the report to a person at a terminal.
using Hints = std::vector<std::string>;

std::string session_line(const Session& s, SlotKind kind) {
  uint64_t now = now_secs();
  std::string expiry = s.expires_at > now ? fmt::format("ends in {}", format_duration(s.expires_at - now))
                                          : std::string("ended");
  return fmt::format("    {}, {}, {}, {}\n", session_identity(s), expiry,
                     s.refresh_token ? "renews itself" : "no refresh token",
                     kind == SlotKind::keyring ? "in the OS secure store" : "in this file");
}

// What the report found for each gateway; nullopt when the credentials file could not be read,
// so nothing is known of any gateway.
using SessionStates = std::optional<std::map<std::string, SessionState>>;

// The sessions section.
SessionStates report_sessions(const Credentials& c, Hints& hints) {
  std::map<std::string, SessionState> states;
  print_out(fmt::format("sessions: {}\n", lossy_utf8(c.path)));
  if (c.load_problem)
    print_out(fmt::format("  {}\n", with_login_fix(fmt::format("unreadable ({})", *c.load_problem))));
  else if (c.sessions.empty())
    print_out("  none \u2014 run: velmora enroll <gateway-url>\n");
  for (const auto& [origin, slot] : c.sessions) {
    print_out(fmt::format("  {}{}\n", origin, c.current == origin ? " (current)" : ""));
    // The lines so far are out before a keyring lookup that may wait for an unlock prompt,
    // also when standard output is a pipe.
    if (slot.kind == SlotKind::keyring) std::fflush(stdout);
    auto session = load_session(c, origin);
    if (!session) {
      print_out(fmt::format("    {}\n", session.error().message));
      states[origin] = SessionState::unknown;
      // A keyring that cannot be reached, is locked or does not answer: what helps.
      if (auto hint = hint_for(session.error())) hints.push_back(std::move(*hint));
    } else if (!*session) {
      print_out(fmt::format("    {}\n", with_login_fix("recorded here, but the OS secure store has no session for it", origin)));
      states[origin] = SessionState::missing;
    } else {
      print_out(session_line(**session, slot.kind));
      states[origin] = SessionState::usable;
      if ((*session)->expires_at <= now_secs() && !(*session)->refresh_token)
        hints.push_back(fmt::format(
            "hint: the session for {} has ended and cannot renew itself (no refresh token); to sign in "
            "again, run: velmora login {}\n",
            origin, origin));
    }
  }
  // Older entries that a sign-in into the file left in the secure store, until a run reaches it.
  for (const auto& [origin, service] : c.pending_deletions) {
    print_out(fmt::format("  {}: an older session in the OS secure store waits to be removed\n", origin));
    hints.push_back(fmt::format(
        "hint: the next sign-out or renewal that reaches the OS secure store holding it ({}) removes the older "
        "session of {}\n",
        service, origin));
  }
  if (c.load_problem) return std::nullopt;
  return states;
}

// The program that the shell command `command` starts: its first word with the quoting undone.
// nullopt when that word is empty or holds an expansion or operator, which only a shell could
// resolve.
std::optional<std::string> first_program(std::string_view command) {
  std::string word;
  size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  for (; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (c == '\'') {
      size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word += command.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '$' || command[i] == '`') return std::nullopt;
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("$`\"\\").find(command[i + 1]) != std::string_view::npos)
          ++i;
        word += command[i];
      }
      if (i == command.size()) return std::nullopt;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (std::string_view("$`;&|<>()*?[~#=").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (word.empty()) return std::nullopt;
  return word;
}

// What is wrong with `program` as a command to run: "does not exist", "is not executable",
// "is not on PATH"; nullopt when it can be run (or PATH is not set, so it cannot be told).
std::optional<std::string> program_problem(const std::string& program) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return "does not exist";
    if (!runnable(program)) return "is not executable";
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir(dirs.substr(start, end - start));
    if (runnable((dir.empty() ? std::string(".") : dir) + "/" + program)) return std::nullopt;
    start = end + 1;
  }
  return "is not on PATH";
}

// The hints for the enrollment in the settings file `path`: a helper program that cannot run,
// and a gateway this store has no session for (when the helper is this program's `token`).
void pointer_hints(const std::string& path, const SettingsPointer& pointer, bool global,
                   const SessionStates& states, Hints& hints) {
  auto origin = normalize_gateway(pointer.base_url);
  const std::string gateway = origin ? *origin : std::string("<gateway-url>");
  if (auto program = first_program(pointer.key_helper)) {
    if (auto problem = program_problem(*program))
      hints.push_back(fmt::format(
          "hint: apiKeyHelper in {} names {}, which {}; to name this program instead, run: velmora enroll{} {}\n",
          lossy_utf8(path), shown(*program), *problem, global ? " --global" : "", gateway));
  }
  if (!origin || !states || !pointer.key_helper.ends_with(" token")) return;
  auto state = states->find(*origin);
  if (state == states->end() || state->second == SessionState::missing)
    hints.push_back(fmt::format(
        "hint: {} points Claude Code at {}, which has no session here; to sign in, run: velmora login {}\n",
        lossy_utf8(path), *origin, *origin));
}

}  // namespace

Result<void> run_status() {
  auto credentials = open_credentials(home_dir());
  if (!credentials) return std::unexpected(credentials.error());

  // Written line by line: a keyring lookup may wait for an unlock prompt.
  Hints hints;
  const auto states = report_sessions(*credentials, hints);

  std::string own = own_settings_path();
  print_out(fmt::format("per launch: {}\n", lossy_utf8(own)));
  if (auto p = pointed_at(own)) {
    print_out(fmt::format("  claude --settings {}\n  ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {}\n",
                          shell_quote(lossy_utf8(own)), shown(p->base_url), shown(p->key_helper)));
    pointer_hints(own, *p, false, states, hints);
  } else {
    print_out("  none \u2014 run: velmora enroll <gateway-url>\n");
  }

  std::string claude = claude_settings_path();
  print_out(fmt::format("claude code: {}\n", lossy_utf8(claude)));
  if (auto p = pointed_at(claude)) {
    // Pushed settings may have set both.
    print_out(fmt::format("  every session: ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {}\n", shown(p->base_url),
                          shown(p->key_helper)));
    pointer_hints(claude, *p, true, states, hints);
  } else {
    print_out("  not enrolled \u2014 each session keeps its own login; enroll --global changes that\n");
  }

  retire(std::move(*credentials));
  if (auto policy = machine_policy_path())
    print_out(fmt::format(
        "  machine policy: {} \u2014 private-network mode; helper credentials are refused while it exists\n",
        lossy_utf8(*policy)));
  // After the whole report, and only for a person: the report itself is read by programs too.
  if (stderr_is_terminal()) {
    std::fflush(stdout);
    for (const std::string& hint : hints) print_err(hint);
  }
  return {};
}

}  // namespace velmora
