#include "commands/status.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "lib/credentials.hpp"
#include "lib/fs.hpp"
#include "lib/output.hpp"
#include "lib/settings.hpp"
#include "lib/terminal_text.hpp"

namespace velmora {

namespace {

std::string session_line(const Session& s, SlotKind kind) {
  uint64_t now = now_secs();
  std::string expiry = s.expires_at > now ? fmt::format("ends in {}", format_duration(s.expires_at - now))
                                          : std::string("ended");
  return fmt::format("    {}, {}, {}, {}\n", session_identity(s), expiry,
                     s.refresh_token ? "renews itself" : "no refresh token",
                     kind == SlotKind::keyring ? "in the OS secure store" : "in this file");
}

}  // namespace

Result<void> run_status() {
  auto credentials = open_credentials(home_dir());
  if (!credentials) return std::unexpected(credentials.error());
  const Credentials& c = *credentials;

  // Written line by line: a keyring lookup may wait for an unlock prompt.
  print_out(fmt::format("sessions: {}\n", lossy_utf8(c.path)));
  if (c.load_problem)
    print_out(fmt::format("  unreadable ({}) \u2014 run: velmora login <gateway-url>\n", *c.load_problem));
  else if (c.sessions.empty())
    print_out("  none \u2014 run: velmora enroll <gateway-url>\n");
  for (const auto& [origin, slot] : c.sessions) {
    print_out(fmt::format("  {}{}\n", origin, c.current == origin ? " (current)" : ""));
    // The lines so far are out before a keyring lookup that may wait for an unlock prompt,
    // also when standard output is a pipe.
    if (slot.kind == SlotKind::keyring) std::fflush(stdout);
    auto session = load_session(c, origin);
    if (!session)
      print_out(fmt::format("    {}\n", session.error().message));
    else if (!*session)
      print_out(fmt::format(
          "    recorded here, but the OS secure store has no session for it \u2014 run: velmora login {}\n",
          origin));
    else
      print_out(session_line(**session, slot.kind));
  }

  std::string own = own_settings_path();
  print_out(fmt::format("per launch: {}\n", lossy_utf8(own)));
  if (auto p = pointed_at(own))
    print_out(fmt::format("  claude --settings {}\n  ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {}\n",
                          shell_quote(lossy_utf8(own)), shown(p->base_url), shown(p->key_helper)));
  else
    print_out("  none \u2014 run: velmora enroll <gateway-url>\n");

  std::string claude = claude_settings_path();
  print_out(fmt::format("claude code: {}\n", lossy_utf8(claude)));
  if (auto p = pointed_at(claude))
    // Pushed settings may have set both.
    print_out(fmt::format("  every session: ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {}\n", shown(p->base_url),
                          shown(p->key_helper)));
  else
    print_out("  not enrolled \u2014 each session keeps its own login; enroll --global changes that\n");

  retire(std::move(*credentials));
  if (auto policy = machine_policy_path())
    print_out(fmt::format(
        "  machine policy: {} \u2014 private-network mode; helper credentials are refused while it exists\n",
        lossy_utf8(*policy)));
  return {};
}

}  // namespace velmora
