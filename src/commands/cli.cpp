#include "commands/cli.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "lib/base/ascii.hpp"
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

std::optional<std::string> pick_gateway(const std::vector<std::string>& positional,
                                        const std::optional<std::string>& option) {
  if (!positional.empty()) return positional.front();
  return option;
}

constexpr std::array<std::string_view, 14> k_command_words = {
    "enroll", "login", "status", "models", "logout", "token", "otel-headers",
    "help", "version", "--help", "--version", "-h", "-V", "unenroll"};
constexpr std::array<std::string_view, 8> k_option_words = {"--gateway", "--no-browser", "--global", "--all",
                                                              "--help",    "--version",    "-h",       "-V"};

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`, ignoring case.
size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: two back (for swaps), one back, and the one being filled.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  std::iota(last.begin(), last.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = last[j - 1] + (ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, replace});
      if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) && ascii_lower(a[i - 2]) == ascii_lower(b[j - 1]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

// The word of `known` nearest to `typed`: the first at the least distance, when that is at
// most 2 and small for the word's length (a third of it), so that short words need a case
// slip ("-v", "Token") and a stray "-" or "--" names nothing.
std::optional<std::string_view> nearest(std::string_view typed, std::span<const std::string_view> known) {
  std::optional<std::string_view> best;
  size_t best_distance = 3;
  for (std::string_view word : known) {
    const size_t d = edit_distance(typed, word);
    if (d < best_distance && d <= word.size() / 3) {
      best = word;
      best_distance = d;
    }
  }
  return best;
}

ParseError unknown_option(std::string_view option) {
  auto near = nearest(option, k_option_words);
  return ParseError{fmt::format("unknown option {}", option),
                    near ? std::optional<std::string>(*near) : std::nullopt};
}

ParseError unknown_command(std::string_view word) {
  auto near = nearest(word, k_command_words);
  return ParseError{fmt::format("unknown command {}", word),
                    near ? std::optional<std::string>(fmt::format("velmora {}", *near)) : std::nullopt};
}

ParseError too_many(std::string_view word, int allowed) {
  return ParseError{fmt::format("{} takes {} argument{}", word, allowed, allowed == 0 ? "s" : "")};
}

}  // namespace

std::variant<ParsedCommand, ParseError> parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return HelpCommand{};
  // Arguments are text: a byte string that is not UTF-8 cannot be an address or an option.
  for (const std::string& a : args)
    if (!is_valid_utf8(a)) return ParseError{fmt::format("argument is not valid UTF-8: {}", lossy_utf8(a))};
  const std::string& word = args.front();

  std::vector<std::string> positional;
  std::optional<std::string> gateway;
  bool all = false, global = false, no_browser = false;
  // The tail is walked before the command word is looked at, and the walk stops at the first
  // help, version, unknown option or dangling --gateway.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return HelpCommand{};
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
    } else if (!a.empty() && a.front() == '-') {
      return unknown_option(a);
    } else {
      positional.push_back(a);
    }
  }

  if (word == "-h" || word == "--help" || word == "help") return HelpCommand{};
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
    if (word == "status") return StatusCommand{};
    return LogoutCommand{gateway, all};
  }
  return unknown_command(word);
}

}  // namespace velmora
