#include "commands/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commands/hints.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/output.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/trace.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

namespace {

// The command and its options as the debug trace shows them.
std::string describe(const ParsedCommand& command) {
  if (const auto* help = std::get_if<HelpCommand>(&command))
    return help->command ? "help " + *help->command : std::string("help");
  if (std::holds_alternative<VersionCommand>(command)) return "version";
  const CommandEntry* entry = command_entry(command);
  return std::string(entry->name) + entry->describe(command);
}

// An error text as the person at a terminal sees it: what it quotes of the command line or the
// environment is rendered as every outside text is (the gateway's parts already are, and
// terminal_safe_whole leaves those as they are). A program reading standard error gets the text as
// it always did.
std::string for_the_reader(const std::string& message) {
  return stderr_is_terminal() ? terminal_safe_whole(message) : message;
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
  return terminal_safe_whole(line);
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
  if (const auto* help = std::get_if<HelpCommand>(&command)) {
    auto own = help->command ? command_help(*help->command) : std::nullopt;
    print_out(fmt::format("{}\n", own ? *own : k_usage));
    return {};
  }
  if (std::holds_alternative<VersionCommand>(command)) {
    print_out(fmt::format("velmora {}\n", k_version));
    return {};
  }
  return command_entry(command)->run(command);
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
