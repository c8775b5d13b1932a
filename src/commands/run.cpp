#include "commands/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commands/enroll.hpp"
#include "commands/token_commands.hpp"
#include "commands/hints.hpp"
#include "commands/logout.hpp"
#include "commands/models.hpp"
#include "commands/status.hpp"
#include "commands/unenroll.hpp"
#include "gateway/device_sign_in.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/trace.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

Result<void> run_login(const LoginCommand& c) {
  auto origin = normalize_gateway(c.gateway);
  if (!origin) return std::unexpected(origin.error());
  trace("gateway {} (the argument)", *origin);
  // The sign-in prints its own report; the session itself is not needed here.
  auto session = device_sign_in(*origin, c.no_browser ? NoBrowser::yes : NoBrowser::no);
  if (!session) return std::unexpected(session.error());
  return {};
}

// The command and its options as the debug trace shows them. A gateway text is what the user
// typed, quoted, less any password or query value in it; nothing else is taken from the
// command line.
std::string describe(const ParsedCommand& command) {
  auto typed = [](const std::string& text) { return redacted_address(lossy_utf8(text)); };
  auto gateway = [&](const std::optional<std::string>& text) {
    return text ? fmt::format(" --gateway \"{}\"", typed(*text)) : std::string();
  };
  auto flag = [](bool set, std::string_view name) { return set ? fmt::format(" {}", name) : std::string(); };
  return std::visit(
      Overloaded{
          [&](const LoginCommand& c) {
            return fmt::format("login \"{}\"{}", typed(c.gateway), flag(c.no_browser, "--no-browser"));
          },
          [&](const EnrollCommand& c) {
            return fmt::format("enroll{}{}{}", gateway(c.gateway), flag(c.no_browser, "--no-browser"),
                               flag(c.global, "--global"));
          },
          [&](const TokenCommand& c) { return "token" + gateway(c.gateway); },
          [&](const OtelHeadersCommand& c) { return "otel-headers" + gateway(c.gateway); },
          [&](const ModelsCommand& c) { return "models" + gateway(c.gateway); },
          [](const StatusCommand& c) { return std::string(c.json ? "status --json" : "status"); },
          [&](const LogoutCommand& c) { return "logout" + gateway(c.gateway) + flag(c.all, "--all"); },
          [](const HelpCommand& c) { return c.command ? "help " + *c.command : std::string("help"); },
          [](const VersionCommand&) { return std::string("version"); },
          [&](const UnenrollCommand& c) { return "unenroll" + flag(c.global, "--global"); },
      },
      command);
}

// An error text as the person at a terminal sees it: what it quotes of the command line or the
// environment is rendered as every outside text is (the gateway's parts already are, and
// shown_whole leaves those as they are). A program reading standard error gets the text as
// it always did.
std::string for_the_reader(const std::string& message) {
  return stderr_is_terminal() ? shown_whole(message) : message;
}

// The gateway address as the person typed it, for the hint after a failure.
std::optional<std::string> typed_gateway(const ParsedCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        if constexpr (requires { c.gateway; }) return c.gateway;
        return std::nullopt;
      },
      command);
}

// `word` as one POSIX shell word for a person to copy: as it is when no shell reads anything
// into it (an address with its ":", "/", "=" and "@" does not need quotes), else single-quoted.
std::string copyable_word(std::string_view word) {
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || std::string_view("+-./_:=@%,").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `args` as a command line a person can copy, made safe for the terminal.
std::string typed_command(const std::vector<std::string>& args) {
  std::string line = "velmora";
  // An address's password or fragment values are not shown, even in a line meant for copying.
  for (const std::string& a : args) line.append(" ").append(copyable_word(without_credentials(a)));
  return shown_whole(line);
}

int exit_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::usage: return 2;
    case ErrorKind::cancelled: return 130;
    case ErrorKind::failure: break;
  }
  return 1;
}

}  // namespace

Result<void> run(const ParsedCommand& command) {
  return std::visit(
      Overloaded{
          [](const LoginCommand& c) { return run_login(c); },
          [](const EnrollCommand& c) { return run_enroll(c); },
          [](const TokenCommand& c) { return run_token(c); },
          [](const OtelHeadersCommand& c) { return run_otel_headers(c); },
          [](const ModelsCommand& c) { return run_models(c); },
          [](const StatusCommand& c) { return run_status(c); },
          [](const LogoutCommand& c) { return run_logout(c); },
          [](const HelpCommand& c) -> Result<void> {
            auto own = c.command ? command_help(*c.command) : std::nullopt;
            print_out(fmt::format("{}\n", own ? *own : k_usage));
            return {};
          },
          [](const VersionCommand&) -> Result<void> {
            print_out(fmt::format("velmora {}\n", k_version));
            return {};
          },
          [](const UnenrollCommand& c) { return run_unenroll(c); },
      },
      command);
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args(args);
  if (auto* e = std::get_if<ParseError>(&parsed)) {
    print_err(fmt::format("{}\n{}\n", velmora_line(for_the_reader(e->message)), k_usage));
    // Last, where a terminal of 24 rows still shows it below the usage.
    if (e->right_order && stderr_is_terminal())
      print_err(fmt::format("hint: options go after the command: {}\n", typed_command(*e->right_order)));
    else if (e->did_you_mean && stderr_is_terminal())
      print_err(fmt::format("hint: did you mean: {}\n", *e->did_you_mean));
    return 2;
  }
  const auto& command = std::get<ParsedCommand>(parsed);
  if (trace_enabled()) trace("velmora {}: {}", k_version, describe(command));
  auto result = run(command);
  int status = 0;
  if (!result) {
    print_err(velmora_line(for_the_reader(result.error().message)));
    // For a person only: a program reading standard error sees the one line it always did.
    if (stderr_is_terminal())
      if (auto hint = hint_for(result.error(), typed_gateway(command))) print_err(*hint);
    status = exit_status(result.error().kind);
  }
  // A lost token line must not look like success to the caller; a command that failed has
  // already said why, once.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    print_err(velmora_line(fmt::format("failed to write to standard output: {}", std::strerror(errno))));
    return 1;
  }
  return status;
}

}  // namespace velmora
