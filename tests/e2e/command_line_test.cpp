// The command line as a person types it: `--gateway=URL`, options typed before the command,
// which a terminal hears about (a pipe gets exactly what it always did), and the help of each
// command.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/cli.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

using test::LiveRun;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::Terminal;

constexpr const char* k_other = "https://other.example.com";

// `text` with every `from` replaced by `to`.
std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Two fresh sessions, the other one current: only the option can pick `gw`.
void seed_two(const TempDir& home, const test::FakeGateway& gw, const std::string& jwt) {
  test::seed_credentials(home,
                         {{gw.origin(), test::session_ending_in(jwt, "rt-1", gw.url("/token"), 7200, 7000)},
                          {k_other, test::session_ending_in(test::make_jwt_for_email("other@example.com"), "rt-2",
                                                            "https://other.example.com/token", 7200, 7000)}},
                         k_other);
}

TEST(CommandLineEndToEnd, GatewayEqualsUrlGivesTheTokenOnATerminal) {
  test::FakeGateway gw;
  TempDir home;
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  seed_two(home, gw, jwt);
  const RunOptions options = test::file_store_run(home);

  LiveRun run({"token", "--gateway=" + gw.origin()}, options, Terminal::yes);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, jwt + "\n");
  EXPECT_EQ(test::rendered_screen(r.err), "");
  EXPECT_TRUE(gw.requests().empty());
}

// Each command that takes --gateway reads --gateway=URL as the same words apart, byte for byte.
TEST(CommandLineEndToEnd, GatewayEqualsUrlIsTheSameAsTwoWords) {
  test::FakeGateway gw;
  gw.answer("/v1/models", test::json_answer(Json{{"data", Json::array({Json{{"id", "model-a"}}})}}));
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  for (const char* command : {"token", "otel-headers", "models", "status", "logout"}) {
    SCOPED_TRACE(command);
    TempDir apart_home, joined_home;
    seed_two(apart_home, gw, jwt);
    seed_two(joined_home, gw, jwt);

    RunResult apart = test::run_velmora({command, "--gateway", gw.origin()}, test::file_store_run(apart_home));
    RunResult joined = test::run_velmora({command, "--gateway=" + gw.origin()}, test::file_store_run(joined_home));

    EXPECT_EQ(joined.status, 0);
    EXPECT_EQ(joined.status, apart.status);
    // status names its own home in its report.
    EXPECT_EQ(replaced_all(joined.out, joined_home.path(), "HOME"), replaced_all(apart.out, apart_home.path(), "HOME"));
    EXPECT_EQ(joined.err, apart.err);
    EXPECT_EQ(test::read_credentials(joined_home), test::read_credentials(apart_home));
  }
  EXPECT_EQ(gw.requests_to("/v1/models").size(), 2u);
}

// Options before the command: the error and the usage as always, then on a terminal one hint
// with the command line in the order that works; a pipe gets no hint.
TEST(CommandLineEndToEnd, OptionsBeforeTheCommandNameTheRightOrderOnATerminalOnly) {
  const test::UsageErrorCase k_cases[] = {
      {{"--gateway", "https://gw.example", "status"},
       "unknown command --gateway",
       "hint: options go after the command: velmora status --gateway https://gw.example\n"},
      {{"--no-browser", "login", "https://gw.example"},
       "unknown command --no-browser",
       "hint: options go after the command: velmora login --no-browser https://gw.example\n"},
      {{"--gateway=https://gw.example", "--all", "logout"},
       "unknown command --gateway=https://gw.example",
       "hint: options go after the command: velmora logout --gateway=https://gw.example --all\n"},
      // Quoted where the shell needs it; a control character reaches the terminal escaped.
      {{"--gateway", "my gw's\x1b[2J", "token"},
       "unknown command --gateway",
       "hint: options go after the command: velmora token --gateway 'my gw'\\''s\\x1b[2J'\n"},
      // The line is for copying, but an address's password stays off the screen.
      {{"--gateway", "https://bob:PASSWORD@gw.example", "status"},
       "unknown command --gateway",
       "hint: options go after the command: velmora status --gateway 'https://…@gw.example'\n"},
      // Not a command line that would parse: no order to name.
      {{"--gateway", "https://gw.example", "token", "extra"}, "unknown command --gateway", ""},
      {{"--gateway", "https://gw.example"}, "unknown command --gateway", ""},
      {{"--gatway", "https://gw.example", "status"}, "unknown command --gatway", ""},
  };
  TempDir home;
  test::expect_usage_hints_on_terminal_only(k_cases, test::file_store_run(home));
}

// `velmora help <command>`, `velmora <command> --help` and `-h`: the same help of that command
// on standard output, nothing on standard error, exit 0; on a terminal and on a pipe alike.
TEST(CommandLineEndToEnd, HelpOfOneCommandOnATerminal) {
  TempDir home;
  const RunOptions options = test::file_store_run(home);
  const std::string general = std::string(k_usage) + "\n";

  LiveRun help_login({"help", "login"}, options, Terminal::yes);
  RunResult shown = help_login.finish();
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_NE(shown.out, general);
  EXPECT_TRUE(shown.out.starts_with("usage: velmora login <gateway-url> [--no-browser]\n")) << shown.out;
  EXPECT_NE(shown.out.find("\n  --no-browser "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\nexample:\n  velmora login "), std::string::npos) << shown.out;

  for (const CommandEntry& c : command_table()) {
    const std::string name(c.name);
    SCOPED_TRACE(name);
    const std::string want = std::string(c.help) + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help", name}, std::vector<std::string>{name, "--help"},
          std::vector<std::string>{name, "-h"}}) {
      SCOPED_TRACE(args.front() + " " + args.back());
      LiveRun run(args, options, Terminal::yes);
      RunResult r = run.finish();
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "");
      RunResult piped = test::run_velmora(args, options);
      EXPECT_EQ(piped.status, 0);
      EXPECT_EQ(piped.out, want);
      EXPECT_EQ(piped.err, "");
    }
  }
  // The general help stays the usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
    RunResult r = test::run_velmora(args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, general);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace velmora
