#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/cli.hpp"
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

std::string usage() { return std::string(k_golden_usage); }

TEST(Cli, UsageTextIsExact) {
  EXPECT_EQ(k_usage, k_golden_usage);
  EXPECT_EQ(k_usage.size(), 1337u);
  EXPECT_NE(k_usage.back(), '\n');
  EXPECT_NE(k_usage.find("at the gateway \u2014 a file of its own"), std::string_view::npos);
  EXPECT_NE(k_usage.find("\u2026into Claude Code's settings.json"), std::string_view::npos);
}

// Each row runs the real binary: stdout, stderr and the exit status are all exact.
TEST(CliEndToEnd, ParseEdgeCases) {
  const std::string help_out = usage() + "\n";
  const std::string version_out = "velmora 0.3.0\n";
  auto parse_err = [](const std::string& m) { return "velmora: " + m + "\n\n" + usage() + "\n"; };
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case k_cases[] = {
      {{}, help_out, "", 0},
      {{"help"}, help_out, "", 0},
      {{"help", "extra", "words"}, help_out, "", 0},
      {{"-h"}, help_out, "", 0},
      {{"frobnicate", "--help"}, help_out, "", 0},
      {{"login", "--help", "--bogus"}, help_out, "", 0},
      {{"token", "--gateway", "x", "-h"}, help_out, "", 0},
      {{"--version"}, version_out, "", 0},
      {{"-V"}, version_out, "", 0},
      {{"version", "--all"}, version_out, "", 0},
      {{"--version", "extra"}, version_out, "", 0},
      {{"--gateway", "https://a", "status"}, "", parse_err("unknown command --gateway"), 2},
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
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    test::TempDir home;
    test::RunOptions options;
    options.home = home.path();
    auto r = test::run_velmora(c.args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// parse_args itself, for what the binary cannot show without a gateway.
TEST(Cli, ParseChoosesGatewayText) {
  auto login = std::get<LoginCommand>(std::get<ParsedCommand>(
      parse_args({"login", "https://a", "--gateway", "https://b", "--no-browser"})));
  EXPECT_EQ(login.gateway, "https://a");
  EXPECT_TRUE(login.no_browser);

  auto token = std::get<TokenCommand>(std::get<ParsedCommand>(
      parse_args({"token", "--gateway", "https://a", "--gateway", "https://b"})));
  EXPECT_EQ(token.gateway, "https://b");

  auto dash = std::get<TokenCommand>(std::get<ParsedCommand>(parse_args({"token", "--gateway", "-h"})));
  EXPECT_EQ(dash.gateway, "-h");

  auto enroll = std::get<EnrollCommand>(std::get<ParsedCommand>(
      parse_args({"enroll", "--global", "--global", "--gateway", "gw"})));
  EXPECT_EQ(enroll.gateway, "gw");
  EXPECT_TRUE(enroll.global);
  EXPECT_FALSE(enroll.no_browser);

  EXPECT_FALSE(std::get<EnrollCommand>(std::get<ParsedCommand>(parse_args({"enroll"}))).gateway);

  auto logout = std::get<LogoutCommand>(std::get<ParsedCommand>(parse_args({"logout", "--all"})));
  EXPECT_TRUE(logout.all);
  EXPECT_FALSE(logout.gateway);

  EXPECT_TRUE(std::holds_alternative<StatusCommand>(
      std::get<ParsedCommand>(parse_args({"status", "--gateway", "https://a"}))));

  EXPECT_TRUE(std::get<UnenrollCommand>(std::get<ParsedCommand>(parse_args({"unenroll", "--global"}))).global);
  EXPECT_FALSE(std::get<UnenrollCommand>(std::get<ParsedCommand>(parse_args({"unenroll"}))).global);
}

}  // namespace
}  // namespace velmora
