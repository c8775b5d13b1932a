/*
 * Turns the argument list into one typed command or a ParseError, and holds the help texts and the
 * table that ties each command word to its parser, its run and its trace words. parse_args gathers
 * what follows the first word into a CommandWords, and the parse function of the matching row
 * builds the command from it. The finished command is matched to its row again by type, through
 * owns, and that row can then run or describe it. A line that fits no command goes to the error
 * helpers, which look for a better order of the words or the nearest known word. The tables are
 * constants, so no state passes from one call to the next.
 */
#include "commands/cli.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "lib/base/nearest_word.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

// Written by hand and not built from k_commands, so a new command or option needs its line here as
// well. It has no newline at the end.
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

// Each command's own help, printed byte for byte; no trailing newline of its own.
constexpr std::string_view k_enroll_help =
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
  velmora enroll gw.example.com)";

// The options named here are also listed in k_unenroll_options; the two have to be changed
// together, as with every help text and its list.
constexpr std::string_view k_unenroll_help =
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
  velmora unenroll --global)";

constexpr std::string_view k_login_help =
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
  velmora login --no-browser gw.example.com)";

constexpr std::string_view k_status_help =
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
  velmora status --json)";

constexpr std::string_view k_models_help =
    R"(usage: velmora models [--gateway <url>]

the models the gateway serves the signed-in identity, one a line: the id, then
the name when the gateway gives one

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login

writes: the model lines on standard output; a session that ends within 15
minutes is renewed first, where it is kept

example:
  velmora models --gateway=gw.example.com)";

constexpr std::string_view k_logout_help =
    R"(usage: velmora logout [--all] [--gateway <url>]

forget the session of one gateway, or of every gateway; settings files are left
as they are

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login
  --all             forget every session

writes: removes the session from the OS secure store and from
$VELMORA_HOME/credentials.json; the report on standard error

example:
  velmora logout --all)";

constexpr std::string_view k_token_help =
    R"(usage: velmora token [--gateway <url>]

print a fresh session token: Claude Code runs this as its apiKeyHelper

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login

writes: the token and a newline on standard output; a session that ends within
15 minutes (or half its lifetime) is renewed first, where it is kept

example:
  velmora token --gateway=gw.example.com)";

// States a renewal margin of 35 minutes where the token help states 15, so the two texts are not
// interchangeable though both commands share a parser.
constexpr std::string_view k_otel_headers_help =
    R"(usage: velmora otel-headers [--gateway <url>]

print the OTLP export headers: Claude Code runs this as its otelHeadersHelper;
the token goes only to the gateway, so {} when OTEL_EXPORTER_OTLP_ENDPOINT (or
a signal's own endpoint) names another origin

options:
  --gateway <url>   which gateway; else $ANTHROPIC_BASE_URL, else the last login

writes: one JSON object and a newline on standard output; a session that ends
within 35 minutes (or half its lifetime) is renewed first, where it is kept

example:
  velmora otel-headers)";

// The positional address wins over the option: "login a --gateway b" gives "a". With neither, the
// result is nullopt and the caller decides whether that is an error.
std::optional<std::string> pick_gateway(const std::vector<std::string>& positional,
                                        const std::optional<std::string>& option) {
  if (!positional.empty()) return positional.front();
  return option;
}

using Parsed = std::variant<ParsedCommand, ParseError>;

// The callers pass 0 or 1, which read "takes 0 arguments" and "takes 1 argument".
ParseError too_many(std::string_view word, int allowed) {
  return ParseError{fmt::format("{} takes {} argument{}", word, allowed, allowed == 0 ? "s" : "")};
}

// A missing address is no error here, unlike in parse_login: the command then carries nullopt.
Parsed parse_enroll(std::string_view name, const CommandWords& w) {
  if (w.positional.size() > 1) return too_many(name, 1);
  return EnrollCommand{pick_gateway(w.positional, w.gateway), w.no_browser, w.global};
}

// Other flags in the words are dropped without a complaint: "unenroll --no-browser" parses,
// because parse_args takes that option after any word.
Parsed parse_unenroll(std::string_view name, const CommandWords& w) {
  if (!w.positional.empty()) return too_many(name, 0);
  return UnenrollCommand{w.global};
}

// Only positional words are counted, so one address together with --gateway passes and
// pick_gateway settles which of the two is used.
Parsed parse_login(std::string_view name, const CommandWords& w) {
  if (w.positional.size() > 1) return too_many(name, 1);
  auto g = pick_gateway(w.positional, w.gateway);
  // LoginCommand holds a plain string and not an optional, so the address has to be known before
  // it is built.
  if (!g) return ParseError{"login needs the gateway URL"};
  return LoginCommand{*g, w.no_browser};
}

Parsed parse_status(std::string_view name, const CommandWords& w) {
  if (!w.positional.empty()) return too_many(name, 0);
  return StatusCommand{w.json};
}

// The gateway and the --all flag are both passed on as given; having both is not refused here.
Parsed parse_logout(std::string_view name, const CommandWords& w) {
  if (!w.positional.empty()) return too_many(name, 0);
  return LogoutCommand{w.gateway, w.all};
}

// token, otel-headers and models: no argument, only the gateway.
template <class C>
Parsed parse_gateway_only(std::string_view name, const CommandWords& w) {
  if (!w.positional.empty()) return too_many(name, 0);
  return C{w.gateway};
}

// The trace line's words. A gateway text is what the user typed, quoted, less any password or
// query value in it; nothing else is taken from the command line.
std::string typed(const std::string& text) { return redacted_address(lossy_utf8(text)); }

// The leading space belongs to the piece, so the describe functions can join pieces without
// separators and an absent one leaves no gap.
std::string gateway_words(const std::optional<std::string>& text) {
  return text ? fmt::format(" --gateway \"{}\"", typed(*text)) : std::string();
}

std::string flag_word(bool set, std::string_view name) { return set ? fmt::format(" {}", name) : std::string(); }

// Shows the gateway as --gateway even when it was typed as a positional word, since pick_gateway
// has already merged the two. The flags come in a fixed order, not the order typed.
std::string describe_enroll(const EnrollCommand& c) {
  return gateway_words(c.gateway) + flag_word(c.no_browser, "--no-browser") + flag_word(c.global, "--global");
}

std::string describe_unenroll(const UnenrollCommand& c) { return flag_word(c.global, "--global"); }

// The address is a bare quoted word here, as login cannot be without one.
std::string describe_login(const LoginCommand& c) {
  return fmt::format(" \"{}\"{}", typed(c.gateway), flag_word(c.no_browser, "--no-browser"));
}

std::string describe_status(const StatusCommand& c) { return flag_word(c.json, "--json"); }

std::string describe_logout(const LogoutCommand& c) { return gateway_words(c.gateway) + flag_word(c.all, "--all"); }

template <class C>
std::string describe_gateway_only(const C& c) {
  return gateway_words(c.gateway);
}

// A row for the command of type C, run by Run and traced by Describe.
template <class C, Result<void> (*Run)(const C&), std::string (*Describe)(const C&)>
constexpr CommandEntry entry(std::string_view name, std::span<const std::string_view> options, std::string_view help,
                             Parsed (*parse)(std::string_view, const CommandWords&)) {
  // Run and Describe are template arguments, so the lambdas capture nothing and a row can be a
  // compile-time constant. std::get throws when the command holds another type, so the owns test,
  // the first lambda, has to hold before the other two are called.
  return CommandEntry{name,
                      options,
                      help,
                      parse,
                      [](const ParsedCommand& c) { return std::holds_alternative<C>(c); },
                      [](const ParsedCommand& c) { return Run(std::get<C>(c)); },
                      [](const ParsedCommand& c) { return Describe(std::get<C>(c)); }};
}

// For the parser, a listing matters only for options that are not taken after any command: "--all"
// is absent here, yet "enroll --all" parses.
constexpr std::string_view k_enroll_options[] = {"--gateway", "--no-browser", "--global"};
constexpr std::string_view k_unenroll_options[] = {"--global"};
constexpr std::string_view k_login_options[] = {"--gateway", "--no-browser"};
// The one row that lists --json, which is what makes "status --json" parse while "enroll --json"
// is an unknown option.
constexpr std::string_view k_status_options[] = {"--json"};
constexpr std::string_view k_logout_options[] = {"--gateway", "--all"};
// Shared by the models, token and otel-headers rows, so an option added here reaches all three.
constexpr std::string_view k_gateway_only[] = {"--gateway"};

// One row per command, in the usage text's order: a new command is one more row, and a file of
// its own for its type and its run.
constexpr CommandEntry k_commands[] = {
    entry<EnrollCommand, run_enroll, describe_enroll>("enroll", k_enroll_options, k_enroll_help, parse_enroll),
    entry<UnenrollCommand, run_unenroll, describe_unenroll>("unenroll", k_unenroll_options, k_unenroll_help,
                                                            parse_unenroll),
    entry<LoginCommand, run_login, describe_login>("login", k_login_options, k_login_help, parse_login),
    entry<StatusCommand, run_status, describe_status>("status", k_status_options, k_status_help, parse_status),
    entry<ModelsCommand, run_models, describe_gateway_only<ModelsCommand>>("models", k_gateway_only, k_models_help,
                                                                           parse_gateway_only<ModelsCommand>),
    entry<LogoutCommand, run_logout, describe_logout>("logout", k_logout_options, k_logout_help, parse_logout),
    entry<TokenCommand, run_token, describe_gateway_only<TokenCommand>>("token", k_gateway_only, k_token_help,
                                                                        parse_gateway_only<TokenCommand>),
    entry<OtelHeadersCommand, run_otel_headers, describe_gateway_only<OtelHeadersCommand>>(
        "otel-headers", k_gateway_only, k_otel_headers_help, parse_gateway_only<OtelHeadersCommand>),
};

// The options that may follow a command word. The first four are taken after any word, where
// they mean nothing too, as they always were; the others only after a command whose row lists
// them, and the other commands refuse them as unknown.
struct OptionEntry {
  std::string_view word;
  bool CommandWords::*flag;  // nullptr for --gateway, whose value is the next word or after "="
  bool after_any_command;
};
// parse_args, the suggestions of unknown_option and the reordering of in_right_order all read this
// table, so a new flag needs a row here and a bool in CommandWords, but no branch of its own.
constexpr OptionEntry k_options[] = {
    {"--gateway", nullptr, true},
    {"--no-browser", &CommandWords::no_browser, true},
    {"--global", &CommandWords::global, true},
    {"--all", &CommandWords::all, true},
    {"--json", &CommandWords::json, false},
};

// Runs at compile time and checks one direction only: each option in a command row must be in
// k_options. An option in k_options that no row lists goes unnoticed.
constexpr bool every_row_option_is_known() {
  for (const CommandEntry& c : k_commands)
    for (std::string_view option : c.options)
      if (std::none_of(std::begin(k_options), std::end(k_options),
                       [&](const OptionEntry& o) { return o.word == option; }))
        return false;
  return true;
}
// Without this, a misspelt option in a row would build, and parse_args would still refuse the
// option at run time because option_named does not find it.
static_assert(every_row_option_is_known(), "a row names an option the parser does not know");

// The words that name a command but are not in the command table.
constexpr std::array<std::string_view, 6> k_other_command_words = {"help",      "version", "--help",
                                                                   "--version", "-h",      "-V"};
// Help and version, which follow any command.
constexpr std::array<std::string_view, 4> k_help_version_options = {"--help", "--version", "-h", "-V"};

// Matches the whole word, so "--gateway=x" is not found; callers test for k_gateway_equals
// themselves. The pointer is into a constant table and stays valid.
const OptionEntry* option_named(std::string_view word) {
  for (const OptionEntry& o : k_options)
    if (o.word == word) return &o;
  return nullptr;
}

// Whether `option` may follow `command` (nullptr: a word that is no command).
bool taken_after(const OptionEntry& option, const CommandEntry* command) {
  if (option.after_any_command) return true;
  // With no command there is no list to look in, so "--json" after an unknown word is refused as
  // an unknown option.
  return command && std::find(command->options.begin(), command->options.end(), option.word) != command->options.end();
}

// Only options that would be accepted are suggested: after "enroll", a mistyped "--jsn" is not
// answered with --json, which enroll would refuse as well.
ParseError unknown_option(std::string_view option, const CommandEntry* command) {
  // The words near which a mistyped option is named: those this command takes, then help and version.
  std::vector<std::string_view> words;
  for (const OptionEntry& o : k_options)
    if (taken_after(o, command)) words.push_back(o.word);
  words.insert(words.end(), k_help_version_options.begin(), k_help_version_options.end());
  // "--no-browser=yes" is near "--no-browser": the name is what was mistyped.
  auto near = nearest_word(option.substr(0, option.find('=')), words);
  // The message repeats the option in full, with any "=" part, though only the name before it was
  // compared.
  return ParseError{fmt::format("unknown option {}", option), near ? std::optional<std::string>(*near) : std::nullopt};
}

constexpr std::string_view k_gateway_equals = "--gateway=";

// `args` with the options typed before the command moved to just after it, when every word
// before the first command is an option of this program (with its value) and the result parses;
// nullopt otherwise.
std::optional<std::vector<std::string>> in_right_order(const std::vector<std::string>& args) {
  // For "--global enroll gw.example.com" the loop stops at i = 1 with "--global" collected, and
  // the ordered line becomes "enroll --global gw.example.com".
  std::vector<std::string> options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (command_entry(a) != nullptr) break;
    if (a == "--gateway") {
      // A --gateway at the very end has no value to move with it, so no order of these words would
      // parse.
      if (i + 1 == args.size()) return std::nullopt;
      options.push_back(a);
      // The value is stepped over together with its option, so an address that happens to spell a
      // command word is not taken for the command.
      options.push_back(args[++i]);
    } else if (option_named(a) != nullptr || a.starts_with(k_gateway_equals)) {
      options.push_back(a);
    } else {
      // A word that is neither a command nor a known option may be a mistyped command, which is
      // for the nearest-word search and not for a reordering.
      return std::nullopt;
    }
  }
  // Without a command there is nothing to put first, and without options before it the order is
  // already right. The first test also keeps args[i] below within the list.
  if (i == args.size() || options.empty()) return std::nullopt;
  std::vector<std::string> ordered{args[i]};
  ordered.insert(ordered.end(), options.begin(), options.end());
  ordered.insert(ordered.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  // A trial parse, so a line that would fail is not suggested: "--json status" becomes "status
  // --json" and passes, while "--json enroll" gives nullopt. The recursion ends after one level,
  // because the ordered line starts with a command word and so cannot reach unknown_command again.
  if (std::holds_alternative<ParseError>(parse_args(ordered))) return std::nullopt;
  return ordered;
}

// Tries the reordering first, since a line that parses once reordered is a better answer than a
// similar word. Only when that fails is the word compared with the command names and the help and
// version words.
ParseError unknown_command(std::string_view word, const std::vector<std::string>& args) {
  if (auto ordered = in_right_order(args))
    return ParseError{fmt::format("unknown command {}", word), std::nullopt, std::move(ordered)};
  std::vector<std::string_view> words;
  for (const CommandEntry& c : k_commands) words.push_back(c.name);
  words.insert(words.end(), k_other_command_words.begin(), k_other_command_words.end());
  auto near = nearest_word(word, words);
  // The suggestion is a whole command line such as "velmora status", where unknown_option gives
  // the bare option.
  return ParseError{fmt::format("unknown command {}", word),
                    near ? std::optional<std::string>(fmt::format("velmora {}", *near)) : std::nullopt};
}

// The help that `velmora <word> --help` asks for: the command's own when `word` is one, with
// `velmora help <command> --help` taken as `velmora help <command>`.
HelpCommand help_of(const std::string& word, const std::vector<std::string>& positional) {
  // For "help login --help" the word is "help" and the first positional is "login", so login's
  // help is chosen. A name that is no command gives the general help, not an error. Only words
  // before the --help count: in "help --help login" the list is still empty.
  const std::string& named = word == "help" && !positional.empty() ? positional.front() : word;
  if (command_entry(named) != nullptr) return HelpCommand{named};
  return HelpCommand{};
}

}  // namespace

// The span views a constant array, so it stays valid for the whole run.
std::span<const CommandEntry> command_table() { return k_commands; }

// Exact match on the name; nullptr for an unknown word and also for "help" and "version", which
// have no row.
const CommandEntry* command_entry(std::string_view command) {
  for (const CommandEntry& c : k_commands)
    if (c.name == command) return &c;
  return nullptr;
}

// Finds the row by the type the command holds, not by its name. HelpCommand and VersionCommand
// belong to no row and give nullptr, so a caller has to handle those before using the entry.
const CommandEntry* command_entry(const ParsedCommand& command) {
  for (const CommandEntry& c : k_commands)
    if (c.owns(command)) return &c;
  return nullptr;
}

// Gives nullopt for any word without a row, "help" and "version" included.
std::optional<std::string_view> command_help(std::string_view command) {
  if (const CommandEntry* c = command_entry(command)) return c->help;
  return std::nullopt;
}

// Decides in a fixed order: UTF-8 first, then the options from left to right, then the first word.
// An early return in the walk therefore wins over a problem with the command itself.
std::variant<ParsedCommand, ParseError> parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return HelpCommand{};
  // Arguments are text: a byte string that is not UTF-8 cannot be an address or an option.
  for (const std::string& a : args)
    if (!is_valid_utf8(a)) return ParseError{fmt::format("argument is not valid UTF-8: {}", lossy_utf8(a))};
  const std::string& word = args.front();
  // May be nullptr, and the walk goes on regardless: "bogus --help" prints help, and "bogus
  // --oops" reports the option and not the command.
  const CommandEntry* command = command_entry(word);

  CommandWords words;
  // The tail is walked before the command word is looked at, and the walk stops at the first
  // help, version, unknown option or dangling --gateway.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return help_of(word, words.positional);
    if (a == "-V" || a == "--version") return VersionCommand{};
    if (a == "--gateway") {
      if (i + 1 == args.size()) return ParseError{"--gateway needs a URL"};
      // The next word is taken whatever it looks like, so "--gateway --help" makes "--help" the
      // address. When the option is repeated, the last value stands.
      words.gateway = args[++i];
    } else if (a.starts_with(k_gateway_equals)) {
      // Nothing after the "=" gives an empty address, which is not the same as no address:
      // pick_gateway passes it on as a value.
      words.gateway = a.substr(k_gateway_equals.size());
    } else if (const OptionEntry* option = option_named(a); option != nullptr && taken_after(*option, command)) {
      // The flag pointer is not null here: --gateway, the one row without a flag, was handled by
      // the branches above, which have to stay ahead of this one.
      words.*(option->flag) = true;
    } else if (!a.empty() && a.front() == '-') {
      return unknown_option(a, command);
    } else {
      words.positional.push_back(a);
    }
  }

  // Reached when no --help or --version followed, so the list is complete: "help login" picks
  // login's help. Further words are ignored, as they are after the help and version words below.
  if (word == "help") return help_of(word, words.positional);
  if (word == "-h" || word == "--help") return HelpCommand{};
  if (word == "-V" || word == "--version" || word == "version") return VersionCommand{};
  // The row's parser sees only the collected words; what remains for it is to count the positional
  // ones and build the command.
  if (command != nullptr) return command->parse(command->name, words);
  // Also the way out for a line that starts with an option, such as "--global enroll": the walk
  // skips the first word, so unknown_command gets the full list to look for a better order.
  return unknown_command(word, args);
}

}  // namespace velmora
