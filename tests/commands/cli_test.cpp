/*
 * Pins down how the command line is read and what it prints. ParseEdgeCases starts the real binary
 * and compares its output streams and exit status; the other tests call parse_args, command_help,
 * command_entry and command_table in process. Expected texts and option lists are mostly spelled
 * out by hand here, so a change to the command table or the usage text has to be repeated here on
 * purpose. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "commands/cli.hpp"
#include "lib/base/utf8.hpp"
#include "lib/claude/settings.hpp"
#include "support/runner.hpp"

namespace velmora {
namespace {

// The usage text as it must read, byte for byte; written out here rather than taken from the
// program, so that a change to the program's text shows as a failure.
constexpr std::string_view k_golden_usage = R"usage(usage: velmora <command> [options]

  enroll [<gateway-url>]     sign in if needed, then write the settings that point Claude Code
                             at the gateway — a file of its own, for `claude --settings <file>`
  enroll --global            …into Claude Code's settings.json instead, for every session
  unenroll [--global]        undo enroll: put back what it changed in that file
  login <gateway-url>        sign in through the gateway's device grant
  status                     sessions, their expiry, and what Claude Code points at
  models                     the models the gateway serves this identity
  logout [--all]             forget the session

  token                      print a fresh session token       (apiKeyHelper)
  otel-headers               print the OTLP export headers      (otelHeadersHelper)

options:
  --gateway <url>   which gateway; default $ANTHROPIC_BASE_URL, then the last login
  --no-browser      print the sign-in link instead of opening it
  --version, --help

enroll writes $VELMORA_HOME/claude-settings.json, default ~/.config/velmora/;
--global edits $CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json.
Sessions live in the OS secure store (Keychain, Secret Service, Credential Manager);
VELMORA_STORAGE=file keeps them in $VELMORA_HOME/credentials.json instead.)usage";

// Expected output is built from the golden text and not from k_usage, so a wrong edit to the
// program's text cannot also change what the end-to-end rows expect.
std::string usage() { return std::string(k_golden_usage); }

TEST(Cli, UsageTextIsExact) {
  EXPECT_EQ(k_usage, k_golden_usage);
  // The size is in bytes: the dash and the ellipsis take three bytes each in UTF-8, so it is
  // larger than the number of characters shown.
  EXPECT_EQ(k_usage.size(), 1337u);
  // The text ends without a newline because whoever prints it adds one; help_out and parse_err
  // below append exactly one.
  EXPECT_NE(k_usage.back(), '\n');
  // Spelled with escapes on purpose. If the compiler misread the encoding of the sources, both raw
  // texts could be garbled alike and still compare equal; these two searches would then fail.
  EXPECT_NE(k_usage.find("at the gateway \u2014 a file of its own"), std::string_view::npos);
  EXPECT_NE(k_usage.find("\u2026into Claude Code's settings.json"), std::string_view::npos);
}

// Each row runs the real binary: stdout, stderr and the exit status are all exact.
TEST(CliEndToEnd, ParseEdgeCases) {
  const std::string help_out = usage() + "\n";
  const std::string version_out = "velmora 0.3.0\n";
  // A parse error is the message, a blank line and the whole general usage on stderr, even when
  // the command itself was recognised.
  auto parse_err = [](const std::string& m) { return "velmora: " + m + "\n\n" + usage() + "\n"; };
  // The text comes from the program's own table, so these rows prove which help is chosen and not
  // how it reads. An unknown command name makes value() throw.
  auto help_of = [](std::string_view command) { return std::string(command_help(command).value()) + "\n"; };
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // Several rows fix which complaint wins. The first of --help and a bad option decides after a
  // command: "login --help --bogus" prints help, "login --bogus --help" fails. An unknown option
  // is reported before an unknown command, as in "frobnicate --bogus". Help and version exit with
  // 0, parse errors with 2. In the last row the invalid byte 0xFF must come out as U+FFFD, the
  // bytes EF BF BD, so that stderr stays valid UTF-8.
  const Case k_cases[] = {
      {{}, help_out, "", 0},
      {{"help"}, help_out, "", 0},
      {{"help", "extra", "words"}, help_out, "", 0},
      {{"-h"}, help_out, "", 0},
      {{"frobnicate", "--help"}, help_out, "", 0},
      // A command's --help is its own help (help_out before each command had one).
      {{"login", "--help", "--bogus"}, help_of("login"), "", 0},
      {{"token", "--gateway", "x", "-h"}, help_of("token"), "", 0},
      {{"help", "login"}, help_of("login"), "", 0},
      {{"help", "login", "--help"}, help_of("login"), "", 0},
      {{"login", "-h"}, help_of("login"), "", 0},
      {{"help", "frobnicate"}, help_out, "", 0},
      {{"--help", "login"}, help_out, "", 0},
      {{"help", "help"}, help_out, "", 0},
      {{"help", "login", "--bogus"}, "", parse_err("unknown option --bogus"), 2},
      {{"--version"}, version_out, "", 0},
      {{"-V"}, version_out, "", 0},
      {{"version", "--all"}, version_out, "", 0},
      {{"--version", "extra"}, version_out, "", 0},
      {{"--gateway", "https://a", "status"}, "", parse_err("unknown command --gateway"), 2},
      {{"--gateway=https://a", "status"}, "", parse_err("unknown command --gateway=https://a"), 2},
      {{"token", "--no-browser=yes"}, "", parse_err("unknown option --no-browser=yes"), 2},
      {{"token", "--gateway-url=https://a"}, "", parse_err("unknown option --gateway-url=https://a"), 2},
      {{"login"}, "", parse_err("login needs the gateway URL"), 2},
      {{"login", "--no-browser"}, "", parse_err("login needs the gateway URL"), 2},
      {{"--help", "--bogus"}, "", parse_err("unknown option --bogus"), 2},
      {{"frobnicate", "--bogus"}, "", parse_err("unknown option --bogus"), 2},
      {{"login", "--bogus", "--help"}, "", parse_err("unknown option --bogus"), 2},
      {{"login", "a", "b"}, "", parse_err("login takes 1 argument"), 2},
      {{"login", "a", "b", "--gateway", "c"}, "", parse_err("login takes 1 argument"), 2},
      {{"enroll", "a", "b"}, "", parse_err("enroll takes 1 argument"), 2},
      {{"token", "--gateway"}, "", parse_err("--gateway needs a URL"), 2},
      {{"token", ""}, "", parse_err("token takes 0 arguments"), 2},
      {{"otel-headers", "x"}, "", parse_err("otel-headers takes 0 arguments"), 2},
      {{"models", "x"}, "", parse_err("models takes 0 arguments"), 2},
      {{"status", "x"}, "", parse_err("status takes 0 arguments"), 2},
      {{"logout", "x"}, "", parse_err("logout takes 0 arguments"), 2},
      {{"unenroll", "x"}, "", parse_err("unenroll takes 0 arguments"), 2},
      {{"token", "-"}, "", parse_err("unknown option -"), 2},
      {{"token", "--"}, "", parse_err("unknown option --"), 2},
      {{"Token"}, "", parse_err("unknown command Token"), 2},
      {{"token", "\xff"}, "", parse_err("argument is not valid UTF-8: \xEF\xBF\xBD"), 2},
  };
  for (const auto& c : k_cases) {
    std::string name;
    // The brackets keep an empty argument visible: {"token", ""} is reported as [token][].
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // A new home for each row, so nothing stored by one run can change what the next one prints.
    test::TempDir home;
    test::RunOptions options;
    options.home = home.path();
    auto r = test::run_velmora(c.args, options);
    // EXPECT and not ASSERT: a failing row still reports both streams and the status, and the
    // remaining rows run.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Each command's help: its usage line, the options it takes, what it writes where and one
// example of that command, in 80 columns; none is the general usage or another's help.
TEST(Cli, EachCommandHasAHelpOfItsOwn) {
  // Options are written as the help shows them, with the placeholder of their value. A new command
  // or option needs an entry here.
  const std::map<std::string_view, std::vector<std::string_view>> k_options = {
      {"enroll", {"--gateway <url>", "--global", "--no-browser"}},
      {"login", {"--gateway <url>", "--no-browser"}},
      {"status", {"--json"}},
      {"models", {"--gateway <url>"}},
      {"logout", {"--gateway <url>", "--all"}},
      {"token", {"--gateway <url>"}},
      {"otel-headers", {"--gateway <url>"}},
      {"unenroll", {"--global"}},
  };
  std::set<std::string_view> seen;
  // Equal sizes catch a command missing on either side; the contains check in the loop then names
  // a row that is unknown here, and keeps at() below from throwing.
  ASSERT_EQ(command_table().size(), k_options.size());
  for (const CommandEntry& c : command_table()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(k_options.contains(c.name));
    EXPECT_EQ(command_help(c.name), c.help);
    EXPECT_TRUE(c.help.starts_with(fmt::format("usage: velmora {}", c.name))) << c.help;
    EXPECT_NE(c.help.find("\nwrites: "), std::string_view::npos);
    EXPECT_TRUE(c.help.find(fmt::format("\n\nexample:\n  velmora {}", c.name)) != std::string_view::npos &&
                c.help.rfind('\n') > c.help.find("\nexample:\n"))
        << "the example is the last part";
    for (std::string_view option : k_options.at(c.name)) {
      // The newline, the two spaces before and the space after tie the match to an entry of the
      // option list, so an option merely mentioned in a sentence does not count.
      EXPECT_NE(c.help.find(fmt::format("\n  {} ", option)), std::string_view::npos) << option;
    }
    EXPECT_NE(c.help.back(), '\n');
    std::istringstream lines{std::string(c.help)};
    // Width is counted in code points, since a dash of three bytes fills one column; a byte count
    // would reject lines that fit.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(utf8_code_points(line), 80u) << line;
    EXPECT_NE(c.help, k_usage);
    // insert gives false for a text already in the set, which is how two commands sharing one help
    // are found.
    EXPECT_TRUE(seen.insert(c.help).second);
  }
  // Lookup is by exact name, case included, and help is no row of the table. A bare "help"
  // therefore parses to a HelpCommand without a command, which stands for the general usage.
  EXPECT_FALSE(command_help("help"));
  EXPECT_FALSE(command_help("Login"));
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(std::get<ParsedCommand>(parse_args({"help"}))));
  EXPECT_FALSE(std::get<HelpCommand>(std::get<ParsedCommand>(parse_args({"help"}))).command);
}

// The options section of each command's help names exactly the options of its row.
TEST(CommandTable, EachHelpListsTheOptionsOfItsRow) {
  for (const CommandEntry& c : command_table()) {
    SCOPED_TRACE(c.name);
    const size_t start = c.help.find("\n\noptions:\n");
    ASSERT_NE(start, std::string_view::npos);
    // The search starts past the two newlines that precede the heading, or it would find that same
    // blank line again. When no blank line follows, end is npos and the oversized length makes
    // substr run to the end of the text.
    const size_t end = c.help.find("\n\n", start + 2);
    std::istringstream lines{std::string(c.help.substr(start + 2, end - start - 2))};
    std::set<std::string> in_help;
    // Only lines that begin an entry are read; continuation lines are indented further. From "
    // --gateway <url>" the next space is at 11, so substr(2, 9) gives "--gateway" without its
    // placeholder.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("  --")) in_help.insert(line.substr(2, line.find(' ', 2) - 2));
    // Comparing whole sets works both ways: an option in the help that the row lacks fails just as
    // one the help leaves out. Order is not compared.
    EXPECT_EQ(in_help, std::set<std::string>(c.options.begin(), c.options.end()));
  }
}

// Every option a row lists parses to that row's command, and is named in its trace line in the
// row's order; an option of another command's own (--json) is unknown to the rest.
TEST(CommandTable, EachRowParsesItsOptionsAndTracesThem) {
  // For login the URL appears without --gateway: the option fills the same field as the positional
  // address, and the trace shows the field.
  const std::map<std::string_view, std::string_view> k_traced = {
      {"enroll", " --gateway \"https://a\" --no-browser --global"},
      {"unenroll", " --global"},
      {"login", " \"https://a\" --no-browser"},
      {"status", " --json"},
      {"models", " --gateway \"https://a\""},
      {"logout", " --gateway \"https://a\" --all"},
      {"token", " --gateway \"https://a\""},
      {"otel-headers", " --gateway \"https://a\""},
  };
  ASSERT_EQ(command_table().size(), k_traced.size());
  for (const CommandEntry& c : command_table()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{std::string(c.name)};
    // Given in reverse, so that the trace line's order is the row's and not the typed one.
    for (auto option = c.options.rbegin(); option != c.options.rend(); ++option) {
      args.emplace_back(*option);
      // The one option here that needs a value; without the extra word the parser would take the
      // next option as the URL, or fail at the end.
      if (*option == "--gateway") args.emplace_back("https://a");
    }
    auto parsed = parse_args(args);
    // The message is read only when the assertion fails, which matters because std::get throws
    // when the variant holds a ParsedCommand.
    ASSERT_TRUE(std::holds_alternative<ParsedCommand>(parsed)) << std::get<ParseError>(parsed).message;
    const ParsedCommand& command = std::get<ParsedCommand>(parsed);
    // Addresses are compared, so both lookups must give the very row of the table and not an equal
    // copy.
    EXPECT_EQ(command_entry(command), &c);
    EXPECT_EQ(command_entry(c.name), &c);
    ASSERT_TRUE(k_traced.contains(c.name));
    EXPECT_EQ(c.describe(command), k_traced.at(c.name));

    const bool takes_json = std::find(c.options.begin(), c.options.end(), "--json") != c.options.end();
    auto with_json = parse_args({std::string(c.name), "--json"});
    // For login this also shows that the unknown option is reported ahead of the missing address.
    if (!takes_json) {
      ASSERT_TRUE(std::holds_alternative<ParseError>(with_json));
      EXPECT_EQ(std::get<ParseError>(with_json).message, "unknown option --json");
    }
  }
  // Help and version have no row, so callers of command_entry must be ready for a null pointer.
  EXPECT_EQ(command_entry(std::get<ParsedCommand>(parse_args({"help"}))), nullptr);
  EXPECT_EQ(command_entry(std::get<ParsedCommand>(parse_args({"--version"}))), nullptr);
  EXPECT_EQ(command_entry("help"), nullptr);
}

// The helpers the settings tell Claude Code to run are commands of the table.
TEST(CommandTable, TheSettingsHelpersAreCommands) {
  // Renaming a command without its constant, or the reverse, fails here, before written settings
  // name a helper that the program does not know.
  for (std::string_view helper : {k_token_subcommand, k_otel_headers_subcommand}) {
    SCOPED_TRACE(helper);
    EXPECT_NE(command_entry(helper), nullptr);
  }
}

// parse_args itself, for what the binary cannot show without a gateway.
TEST(Cli, ParseChoosesGatewayText) {
  // The positional address beats --gateway, even when the option comes later.
  auto login = std::get<LoginCommand>(
      std::get<ParsedCommand>(parse_args({"login", "https://a", "--gateway", "https://b", "--no-browser"})));
  EXPECT_EQ(login.gateway, "https://a");
  EXPECT_TRUE(login.no_browser);

  // A repeated --gateway is no error: the last value counts.
  auto token = std::get<TokenCommand>(
      std::get<ParsedCommand>(parse_args({"token", "--gateway", "https://a", "--gateway", "https://b"})));
  EXPECT_EQ(token.gateway, "https://b");

  // The word after --gateway is taken as its value unseen, so -h here is a gateway text and no
  // request for help.
  auto dash = std::get<TokenCommand>(std::get<ParsedCommand>(parse_args({"token", "--gateway", "-h"})));
  EXPECT_EQ(dash.gateway, "-h");

  // Repeating a flag is harmless, and "gw" passes because parsing does not check that the text is
  // a URL.
  auto enroll = std::get<EnrollCommand>(
      std::get<ParsedCommand>(parse_args({"enroll", "--global", "--global", "--gateway", "gw"})));
  EXPECT_EQ(enroll.gateway, "gw");
  EXPECT_TRUE(enroll.global);
  EXPECT_FALSE(enroll.no_browser);

  EXPECT_FALSE(std::get<EnrollCommand>(std::get<ParsedCommand>(parse_args({"enroll"}))).gateway);

  auto logout = std::get<LogoutCommand>(std::get<ParsedCommand>(parse_args({"logout", "--all"})));
  EXPECT_TRUE(logout.all);
  EXPECT_FALSE(logout.gateway);

  // status accepts --gateway although the option lists above give it only --json.
  EXPECT_TRUE(
      std::holds_alternative<StatusCommand>(std::get<ParsedCommand>(parse_args({"status", "--gateway", "https://a"}))));

  EXPECT_TRUE(std::get<UnenrollCommand>(std::get<ParsedCommand>(parse_args({"unenroll", "--global"}))).global);
  EXPECT_FALSE(std::get<UnenrollCommand>(std::get<ParsedCommand>(parse_args({"unenroll"}))).global);
}

// --gateway=URL is --gateway URL in one word, for every command that takes a gateway.
TEST(Cli, GatewayEqualsIsTheValueInOneWord) {
  auto gateway_of = [](const std::vector<std::string>& args) -> std::optional<std::string> {
    return std::visit(
        [](const auto& c) -> std::optional<std::string> {
          // One visitor serves every command type: the branch is compiled only for those with a
          // gateway member.
          if constexpr (requires { c.gateway; }) return c.gateway;
          // A marker text and not nullopt, so that a command lacking the member cannot be mistaken
          // for one whose gateway was not given.
          return "(no gateway member)";
        },
        std::get<ParsedCommand>(parse_args(args)));
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> gateway;
  };
  // Note "--gateway=": it gives an empty string, which differs from no gateway at all.
  const Case k_cases[] = {
      {{"token", "--gateway=https://a"}, "https://a"},
      {{"otel-headers", "--gateway=https://a"}, "https://a"},
      {{"models", "--gateway=https://a"}, "https://a"},
      {{"logout", "--gateway=https://a", "--all"}, "https://a"},
      {{"enroll", "--global", "--gateway=https://a"}, "https://a"},
      {{"login", "--gateway=https://a"}, "https://a"},
      // The positional address wins, as over --gateway URL.
      {{"login", "https://p", "--gateway=https://a"}, "https://p"},
      // The last one counts, in either form.
      {{"token", "--gateway=https://a", "--gateway", "https://b"}, "https://b"},
      {{"token", "--gateway", "https://a", "--gateway=https://b"}, "https://b"},
      // Everything after the first "=" is the value, as typed.
      {{"token", "--gateway="}, ""},
      {{"token", "--gateway==x"}, "=x"},
      {{"token", "--gateway=-h"}, "-h"},
      {{"token", "--gateway=https://a/?q=1"}, "https://a/?q=1"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(gateway_of(c.args), c.gateway);
  }
}

// Options typed before the command: the parse error is the unknown command it always was, and
// it carries the arguments in the order that parses, for the terminal's hint.
TEST(Cli, OptionsBeforeTheCommandCarryTheRightOrder) {
  using Words = std::vector<std::string>;
  struct Case {
    Words args;
    // nullopt means that no reordering is offered, because moving the command to the front would
    // not give a line that parses.
    std::optional<Words> right_order;
  };
  const Case k_cases[] = {
      {{"--gateway", "https://a", "status"}, Words{"status", "--gateway", "https://a"}},
      {{"--no-browser", "login", "https://a"}, Words{"login", "--no-browser", "https://a"}},
      {{"--global", "--no-browser", "enroll", "gw"}, Words{"enroll", "--global", "--no-browser", "gw"}},
      {{"--gateway=https://a", "token"}, Words{"token", "--gateway=https://a"}},
      {{"--all", "logout", "--gateway", "https://a"}, Words{"logout", "--all", "--gateway", "https://a"}},
      // --gateway takes the next word whatever it is, as after the command.
      {{"--gateway", "login", "status"}, Words{"status", "--gateway", "login"}},
      {{"--json", "status"}, Words{"status", "--json"}},
      {{"--json", "token"}, std::nullopt},                 // only status takes --json
      {{"--gateway", "https://a"}, std::nullopt},          // no command
      {{"--gateway", "https://a", "help"}, std::nullopt},  // help takes no options to move
      {{"--gateway", "https://a", "frobnicate"}, std::nullopt},
      {{"--bogus", "status"}, std::nullopt},            // not an option of ours
      {{"--no-browser", "status", "x"}, std::nullopt},  // would not parse either way
      {{"--all", "login"}, std::nullopt},               // login needs its address
  };
  for (const Case& c : k_cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    auto parsed = parse_args(c.args);
    auto* error = std::get_if<ParseError>(&parsed);
    ASSERT_NE(error, nullptr);
    // The message names the first word typed, whether or not a better order was found.
    EXPECT_EQ(error->message, "unknown command " + c.args.front());
    EXPECT_EQ(error->right_order, c.right_order);
    if (error->right_order) {
      // The two hints exclude each other: a reordered line leaves no room for a spelling
      // suggestion.
      EXPECT_FALSE(error->did_you_mean);
      // Parses the suggested words again, so a hint can never send the user into a second parse
      // error in these cases.
      EXPECT_TRUE(std::holds_alternative<ParsedCommand>(parse_args(*error->right_order)));
    }
  }
}

}  // namespace
}  // namespace velmora
