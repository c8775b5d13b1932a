#include "commands/cli.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "lib/base/nearest_word.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

const std::string_view k_usage =
    "usage: velmora <command> [options]\n"
    "\n"
    "  enroll [<gateway-url>]     sign in if needed, then write the settings that point Claude Code\n"
    "                             at the gateway — a file of its own, for `claude --settings <file>`\n"
    "  enroll --global            …into Claude Code's settings.json instead, for every session\n"
    "  unenroll [--global]        undo enroll: put back what it changed in that file\n"
    "  login <gateway-url>        sign in through the gateway's device grant\n"
    "  status                     sessions, their expiry, and what Claude Code points at\n"
    "  models                     the models the gateway serves this identity\n"
    "  logout [--all]             forget the session\n"
    "\n"
    "  token                      print a fresh session token       (apiKeyHelper)\n"
    "  otel-headers               print the OTLP export headers      (otelHeadersHelper)\n"
    "\n"
    "options:\n"
    "  --gateway <url>   which gateway; default $ANTHROPIC_BASE_URL, then the last login\n"
    "  --no-browser      print the sign-in link instead of opening it\n"
    "  --version, --help\n"
    "\n"
    "enroll writes $VELMORA_HOME/claude-settings.json, default ~/.config/velmora/;\n"
    "--global edits $CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json.\n"
    "Sessions live in the OS secure store (Keychain, Secret Service, Credential Manager);\n"
    "VELMORA_STORAGE=file keeps them in $VELMORA_HOME/credentials.json instead.";

namespace {

// One row per command: a new command is one more row, with its help.
constexpr CommandEntry k_commands[] = {
    {"enroll",
     R"(usage: velmora enroll [<gateway-url>] [--global] [--no-browser]

sign in if needed, then write the settings that point Claude Code at the
gateway, with the settings the gateway pushes merged in and every other setting
kept; without an address, the gateway last signed in to

options:
  --gateway <url>   the gateway, when no <gateway-url> is given
  --global          write Claude Code's settings.json instead, for every session
  --no-browser      print the sign-in link instead of opening it

writes: $VELMORA_HOME/claude-settings.json (default ~/.config/velmora/), for
`claude --settings <file>`; with --global $CLAUDE_CONFIG_DIR/settings.json, else
~/.claude/settings.json; a session it signs in to as login does; the report on
standard error

example:
  velmora enroll gw.example.com)"},
    {"unenroll",
     R"(usage: velmora unenroll [--global]

undo enroll: every setting enroll wrote into the file and that still holds what
it wrote goes back to its value before (or away); a setting changed since is
kept and named; a file that enroll made and that holds nothing else is removed

options:
  --global          undo enroll --global: Claude Code's settings.json

writes: $VELMORA_HOME/claude-settings.json, or with --global
$CLAUDE_CONFIG_DIR/settings.json (else ~/.claude/settings.json); removes the
file's receipt from $VELMORA_HOME; the report on standard error

example:
  velmora unenroll --global)"},
    {"login",
     R"(usage: velmora login <gateway-url> [--no-browser]

sign in through the gateway's device grant: a link and a code on standard error,
the link opened in the browser ($BROWSER, else xdg-open); Ctrl-C cancels

options:
  --gateway <url>   the gateway, when no <gateway-url> is given
  --no-browser      print the sign-in link instead of opening it

writes: the session in the OS secure store (VELMORA_STORAGE=file: in
$VELMORA_HOME/credentials.json), and in $VELMORA_HOME/credentials.json where it
is kept and that this gateway is the last login; the report on standard error

example:
  velmora login --no-browser gw.example.com)"},
    {"status",
     R"(usage: velmora status [--json]

the sessions with their identity, expiry, renewal and storage; what the settings
files point Claude Code at; whether a machine policy file is present; asks no
gateway anything

options:
  --json            one JSON object instead of the report, each problem with a
                    code (its shape is in velmora(1))

writes: the report on standard output; on a terminal, a hint on standard error
for each thing in it that will fail; no file

example:
  velmora status --json)"},
    {"models",
     R"(usage: velmora models [--gateway <url>]

the models the gateway serves the signed-in identity, one a line: the id, then
the name when the gateway gives one

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login

writes: the model lines on standard output; a session that ends within 15
minutes is renewed first, where it is kept

example:
  velmora models --gateway=gw.example.com)"},
    {"logout",
     R"(usage: velmora logout [--all] [--gateway <url>]

forget the session of one gateway, or of every gateway; settings files are left
as they are

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login
  --all             forget every session

writes: removes the session from the OS secure store and from
$VELMORA_HOME/credentials.json; the report on standard error

example:
  velmora logout --all)"},
    {"token",
     R"(usage: velmora token [--gateway <url>]

print a fresh session token: Claude Code runs this as its apiKeyHelper

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login

writes: the token and a newline on standard output; a session that ends within
15 minutes (or half its lifetime) is renewed first, where it is kept

example:
  velmora token --gateway=gw.example.com)"},
    {"otel-headers",
     R"(usage: velmora otel-headers [--gateway <url>]

print the OTLP export headers: Claude Code runs this as its otelHeadersHelper;
the token goes only to the gateway, so {} when OTEL_EXPORTER_OTLP_ENDPOINT (or
a signal's own endpoint) names another origin

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login

writes: one JSON object and a newline on standard output; a session that ends
within 35 minutes (or half its lifetime) is renewed first, where it is kept

example:
  velmora otel-headers)"},
};

bool is_command(std::string_view word) {
  return std::any_of(std::begin(k_commands), std::end(k_commands),
                     [&](const CommandEntry& c) { return c.name == word; });
}

std::optional<std::string> pick_gateway(const std::vector<std::string>& positional,
                                        const std::optional<std::string>& option) {
  if (!positional.empty()) return positional.front();
  return option;
}

// The words that name a command but are not in the command table.
constexpr std::array<std::string_view, 6> k_other_command_words = {"help", "version", "--help", "--version",
                                                                    "-h",   "-V"};
constexpr std::array<std::string_view, 8> k_option_words = {"--gateway", "--no-browser", "--global", "--all",
                                                              "--help",    "--version",    "-h",       "-V"};

ParseError unknown_option(std::string_view option) {
  // "--no-browser=yes" is near "--no-browser": the name is what was mistyped.
  auto near = nearest_word(option.substr(0, option.find('=')), k_option_words);
  return ParseError{fmt::format("unknown option {}", option),
                    near ? std::optional<std::string>(*near) : std::nullopt};
}

constexpr std::string_view k_gateway_equals = "--gateway=";

// `args` with the options typed before the command moved to just after it, when every word
// before the first command is an option of this program (with its value) and the result parses;
// nullopt otherwise.
std::optional<std::vector<std::string>> in_right_order(const std::vector<std::string>& args) {
  std::vector<std::string> options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_command(a)) break;
    if (a == "--gateway") {
      if (i + 1 == args.size()) return std::nullopt;
      options.push_back(a);
      options.push_back(args[++i]);
    } else if (a == "--no-browser" || a == "--global" || a == "--all" || a == "--json" ||
               a.starts_with(k_gateway_equals)) {
      options.push_back(a);
    } else {
      return std::nullopt;
    }
  }
  if (i == args.size() || options.empty()) return std::nullopt;
  std::vector<std::string> ordered{args[i]};
  ordered.insert(ordered.end(), options.begin(), options.end());
  ordered.insert(ordered.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (std::holds_alternative<ParseError>(parse_args(ordered))) return std::nullopt;
  return ordered;
}

ParseError unknown_command(std::string_view word, const std::vector<std::string>& args) {
  if (auto ordered = in_right_order(args))
    return ParseError{fmt::format("unknown command {}", word), std::nullopt, std::move(ordered)};
  std::vector<std::string_view> words;
  for (const CommandEntry& c : k_commands) words.push_back(c.name);
  words.insert(words.end(), k_other_command_words.begin(), k_other_command_words.end());
  auto near = nearest_word(word, words);
  return ParseError{fmt::format("unknown command {}", word),
                    near ? std::optional<std::string>(fmt::format("velmora {}", *near)) : std::nullopt};
}

ParseError too_many(std::string_view word, int allowed) {
  return ParseError{fmt::format("{} takes {} argument{}", word, allowed, allowed == 0 ? "s" : "")};
}

// The help that `velmora <word> --help` asks for: the command's own when `word` is one, with
// `velmora help <command> --help` taken as `velmora help <command>`.
HelpCommand help_of(const std::string& word, const std::vector<std::string>& positional) {
  const std::string& named = word == "help" && !positional.empty() ? positional.front() : word;
  if (is_command(named)) return HelpCommand{named};
  return HelpCommand{};
}

}  // namespace

std::span<const CommandEntry> command_table() { return k_commands; }

std::optional<std::string_view> command_help(std::string_view command) {
  for (const CommandEntry& c : k_commands)
    if (c.name == command) return c.help;
  return std::nullopt;
}

std::variant<ParsedCommand, ParseError> parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return HelpCommand{};
  // Arguments are text: a byte string that is not UTF-8 cannot be an address or an option.
  for (const std::string& a : args)
    if (!is_valid_utf8(a)) return ParseError{fmt::format("argument is not valid UTF-8: {}", lossy_utf8(a))};
  const std::string& word = args.front();

  std::vector<std::string> positional;
  std::optional<std::string> gateway;
  bool all = false, global = false, no_browser = false, json = false;
  // The tail is walked before the command word is looked at, and the walk stops at the first
  // help, version, unknown option or dangling --gateway.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return help_of(word, positional);
    if (a == "-V" || a == "--version") return VersionCommand{};
    if (a == "--all") {
      all = true;
    } else if (a == "--global") {
      global = true;
    } else if (a == "--no-browser") {
      no_browser = true;
    } else if (a == "--gateway") {
      if (i + 1 == args.size()) return ParseError{"--gateway needs a URL"};
      gateway = args[++i];
    } else if (a.starts_with(k_gateway_equals)) {
      gateway = a.substr(k_gateway_equals.size());
    } else if (a == "--json" && word == "status") {
      // The other commands refuse it as the unknown option it always was to them.
      json = true;
    } else if (!a.empty() && a.front() == '-') {
      return unknown_option(a);
    } else {
      positional.push_back(a);
    }
  }

  if (word == "help") return help_of(word, positional);
  if (word == "-h" || word == "--help") return HelpCommand{};
  if (word == "-V" || word == "--version" || word == "version") return VersionCommand{};
  if (word == "login") {
    if (positional.size() > 1) return too_many(word, 1);
    auto g = pick_gateway(positional, gateway);
    if (!g) return ParseError{"login needs the gateway URL"};
    return LoginCommand{*g, no_browser};
  }
  if (word == "enroll") {
    if (positional.size() > 1) return too_many(word, 1);
    return EnrollCommand{pick_gateway(positional, gateway), no_browser, global};
  }
  if (word == "unenroll") {
    if (!positional.empty()) return too_many(word, 0);
    return UnenrollCommand{global};
  }
  if (word == "token" || word == "otel-headers" || word == "models" || word == "status" ||
      word == "logout") {
    if (!positional.empty()) return too_many(word, 0);
    if (word == "token") return TokenCommand{gateway};
    if (word == "otel-headers") return OtelHeadersCommand{gateway};
    if (word == "models") return ModelsCommand{gateway};
    if (word == "status") return StatusCommand{json};
    return LogoutCommand{gateway, all};
  }
  return unknown_command(word, args);
}

}  // namespace velmora
