// The hint a person at a terminal gets after a typo and after a failure of any command they run;
// the same runs on pipes show that nothing is added there.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/cli.hpp"
#include "commands/hints.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/keyring.hpp"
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

// Returns the suggestion parse_args attaches to its error for these arguments, or nullopt when it
// attaches none. It covers the choice of suggestion alone, without starting the program; the
// end-to-end test further down checks how the hint is printed.
std::optional<std::string> did_you_mean(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  auto* error = std::get_if<ParseError>(&parsed);
  // EXPECT_NE records a failure but does not return, so the next line still has to guard against a
  // null pointer when the arguments parsed without error.
  EXPECT_NE(error, nullptr);
  return error ? error->did_you_mean : std::nullopt;
}

TEST(PersonHintsTypo, NearestCommandOrOption) {
  struct Case {
    std::vector<std::string> args;
    // A mistyped command is answered with the whole line to run ("velmora login"), a mistyped
    // option after a command with the option alone ("--gateway"); nullopt means that no suggestion
    // may be made.
    std::optional<std::string> want;
  };
  // Every row must fail to parse, including those that want nullopt: `did_you_mean` reports a row
  // that parses as a test failure. The rows cover slips in spelling, in letter case (LOGIN, -v for
  // -V), and words too far from anything known.
  const Case k_cases[] = {
      {{"logn"}, "velmora login"},
      {{"lgoin"}, "velmora login"},  // two letters swapped: one edit
      {{"stauts"}, "velmora status"},
      {{"enrol"}, "velmora enroll"},
      {{"modles"}, "velmora models"},
      {{"logot"}, "velmora logout"},
      {{"otel-header"}, "velmora otel-headers"},
      {{"--versio"}, "velmora --version"},
      {{"-v"}, "velmora -V"},
      {{"Token"}, "velmora token"},
      {{"LOGIN"}, "velmora login"},
      {{"hlep"}, "velmora help"},
      {{"token", "--gatway", "x"}, "--gateway"},
      {{"login", "x", "--no-browsr"}, "--no-browser"},
      {{"logout", "--al"}, "--all"},
      {{"enroll", "--globl"}, "--global"},
      {{"status", "-H"}, "-h"},
      // Only status takes --json, so only status names it.
      {{"status", "--jsn"}, "--json"},
      {{"token", "--jsn"}, std::nullopt},
      {{"frobnicate"}, std::nullopt},
      {{"lg"}, std::nullopt},
      {{""}, std::nullopt},
      {{"-"}, std::nullopt},
      {{"token", "-x"}, std::nullopt},
      {{"token", "--"}, std::nullopt},
      {{"token", "-"}, std::nullopt},
      {{"login"}, std::nullopt},  // not an unknown word
      {{"token", "a"}, std::nullopt},
  };
  for (const Case& c : k_cases) {
    // front() needs at least one argument in each row; the row {""} meets this with a single empty
    // string. Only the first two arguments are shown, so {"token", "--gatway", "x"} is traced as
    // "token --gatway".
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
    EXPECT_EQ(did_you_mean(c.args), c.want);
  }
}

TEST(PersonHintsTypoEndToEnd, OneLineBelowTheUsageOnATerminalOnly) {
  // Each row gives the arguments, the error text and the hint line. The empty hint of the last row
  // means that even a terminal gets no suggestion for a word that is close to nothing.
  const test::UsageErrorCase k_cases[] = {
      {{"logn"}, "unknown command logn", "hint: did you mean: velmora login\n"},
      {{"stauts"}, "unknown command stauts", "hint: did you mean: velmora status\n"},
      {{"--versio"}, "unknown command --versio", "hint: did you mean: velmora --version\n"},
      {{"login", "--no-browsr"}, "unknown option --no-browsr", "hint: did you mean: --no-browser\n"},
      {{"frobnicate"}, "unknown command frobnicate", ""},
  };
  // One home serves all the rows and has to outlive the call below, whose runs are set up from it.
  TempDir home;
  test::expect_usage_hints_on_terminal_only(k_cases, test::file_store_run(home));
}

// Calls hint_for directly, so no connection is attempted and the results do not depend on what
// listens on this machine.
TEST(PersonHints, BareLoopbackNameRefusedOverHttps) {
  struct Case {
    const char* name;
    // The address in the person's own words, before a scheme is added; nullopt when none was
    // typed. `subject` below is the full origin that was tried.
    std::optional<std::string> typed;
    std::string subject;
    std::optional<std::string> want;
  };
  const std::string plain =
      "hint: nothing accepted the connection to localhost: is the gateway address right, and is the gateway up and "
      "reachable from here?\n";
  // The port 443 advice needs a loopback name typed with neither scheme nor port. The first two
  // rows meet all of that; each later row breaks one condition and gets the general question
  // instead.
  const Case k_cases[] = {
      {"bare name", "localhost", "https://localhost",
       "hint: nothing accepted the connection to localhost on port 443: an address without a scheme means "
       "https://localhost; a gateway on this machine that serves plain http is given as http://localhost:<port>\n"},
      {"bare address, trailing slash", "127.0.0.1/", "https://127.0.0.1",
       "hint: nothing accepted the connection to 127.0.0.1 on port 443: an address without a scheme means "
       "https://127.0.0.1; a gateway on this machine that serves plain http is given as "
       "http://127.0.0.1:<port>\n"},
      {"https typed", "https://localhost", "https://localhost", plain},
      {"no typed address", std::nullopt, "https://localhost", plain},
      // A port given: nothing listens there, whatever the scheme.
      {"a port typed", "localhost:8080", "https://localhost:8080",
       "hint: nothing accepted the connection to localhost:8080: is the gateway address right, and is the "
       "gateway up and reachable from here?\n"},
      {"not loopback", "gw.example", "https://gw.example",
       "hint: nothing accepted the connection to gw.example: is the gateway address right, and is the gateway up "
       "and reachable from here?\n"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The message "anything" appears in no expected text: the hint is made from the cause, the
    // subject and the typed address.
    EXPECT_EQ(hint_for(Error{ErrorKind::failure, "anything", Cause::connection_refused, c.subject}, c.typed), c.want);
  }
}

using Scenario = test::HintScenario;
using test::Keep;
using test::keep;

std::string refused_hint(const std::string& origin) {
  return "hint: nothing accepted the connection to " + origin.substr(origin.find("://") + 3) +
         ": is the gateway address right, and is the gateway up and reachable from here?";
}

// A session for a gateway that is not there (a closed port), `left` seconds from its end.
Scenario on_closed_port(Keep& k, const TempDir& home, std::vector<std::string> args, int64_t left,
                        const std::string& failure_start) {
  // The port object goes into `k` because the command runs only after this function has returned;
  // a local object would be gone by then.
  const std::string origin = keep<test::ClosedPort>(k).origin();
  // The token endpoint is on the same closed port, so a renewal fails to connect just as a direct
  // request does. Of a lifetime of 3600 s, `left` = -10 gives a session that ended ten seconds
  // ago, and 3000 one issued ten minutes ago.
  test::seed_file_session(
      home, origin,
      test::session_ending_in(test::make_jwt_for_email("user@example.com"), "rt-x", origin + "/token", 3600, left));
  // The port is known only at run time, so rows write {origin} and each occurrence is replaced
  // here. The braces are escaped because they are special in a regular expression.
  return Scenario{std::move(args), test::file_store_run(home),
                  "velmora: " + std::regex_replace(failure_start, std::regex("\\{origin\\}"), origin),
                  refused_hint(origin)};
}

TEST(PersonHintsEndToEnd, EveryCommandAPersonRunsGetsItsHint) {
  // Each row holds a function, not a finished scenario, because ports, servers and sessions must
  // be set up in the home it is handed. Whatever the run still needs after the function returns
  // belongs in the Keep.
  const test::HintCase k_cases[] = {
      {"token: the session ended and the gateway is not there",
       [](Keep& k, const TempDir& home) {
         return on_closed_port(k, home, {"token"}, -10,
                               "could not renew the session for {origin}: {origin}: error sending request");
       }},
      {"otel-headers: the same",
       [](Keep& k, const TempDir& home) {
         return on_closed_port(k, home, {"otel-headers"}, -10,
                               "could not renew the session for {origin}: {origin}: error sending request");
       }},
      {"models: a valid session, the gateway not there",
       [](Keep& k, const TempDir& home) {
         // With 3000 s left no renewal comes first, so the expected error is that of the request
         // itself, without "could not renew the session".
         return on_closed_port(k, home, {"models"}, 3000, "{origin}: error sending request");
       }},
      {"enroll: the same",
       [](Keep& k, const TempDir& home) {
         return on_closed_port(k, home, {"enroll"}, 3000, "{origin}: error sending request");
       }},
      {"login with a bare loopback name",
       [](Keep&, const TempDir& home) {
         // Nothing is started or seeded here: the row relies on port 443 of this machine being
         // closed.
         return Scenario{{"login", "localhost", "--no-browser"},
                         test::file_store_run(home),
                         "velmora: https://localhost: error sending request",
                         "hint: nothing accepted the connection to localhost on port 443: an address without a "
                         "scheme means https://localhost; a gateway on this machine that serves plain http is "
                         "given as http://localhost:<port>"};
       }},
      {"enroll with a bare loopback address",
       [](Keep&, const TempDir& home) {
         return Scenario{{"enroll", "127.0.0.1", "--no-browser"},
                         test::file_store_run(home),
                         "velmora: https://127.0.0.1: error sending request",
                         "hint: nothing accepted the connection to 127.0.0.1 on port 443: an address without a "
                         "scheme means https://127.0.0.1; a gateway on this machine that serves plain http is "
                         "given as http://127.0.0.1:<port>"};
       }},
      {"models: the gateway refuses the session's token",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<test::FakeGateway>(k);
         gw.answer("/v1/models", test::json_answer(Json{{"error", "invalid_token"}}, 401));
         // The session has 3000 s left, so its token is sent as it is and the 401 meets a session
         // that still looks valid here. That is the case the hint describes.
         test::seed_file_session(home, gw.origin(),
                                 test::session_ending_in(test::make_jwt_for_email("user@example.com"), "rt-x",
                                                         gw.url("/token"), 3600, 3000));
         return Scenario{{"models"},
                         test::file_store_run(home),
                         "velmora: " + gw.origin() + " rejected the session token",
                         "hint: the gateway no longer takes this session, though it has not ended here; sign in "
                         "again \u2014 run: velmora login " +
                             gw.origin()};
       }},
      {"token: the address came from ANTHROPIC_BASE_URL",
       [](Keep&, const TempDir& home) {
         // No session is seeded: the address is refused for its path, /v1, and the hint names the
         // variable because the person typed no address.
         return Scenario{{"token"},
                         test::file_store_run(home, {{"ANTHROPIC_BASE_URL", "https://gw.example/v1"}}),
                         "velmora: https://gw.example/v1: give the gateway's origin, without a path",
                         "hint: that address came from ANTHROPIC_BASE_URL: set it to the gateway's origin alone "
                         "(scheme, host and port), or unset it to use the gateway last signed in to"};
       }},
      {"logout: the keyring locked",
       [](Keep& k, const TempDir& home) {
         auto& keyring = keep<test::PrivateKeyring>(k);
         // An empty address means the daemons did not start. EXPECT is used since the ASSERT
         // macros return without a value, which a function returning a Scenario cannot do.
         EXPECT_FALSE(keyring.address().empty()) << "dbus-daemon and gnome-keyring-daemon are needed here";
         const std::string origin = "https://gw.example";
         // The keyring service name is derived from this directory, so the run must get the same
         // path as VELMORA_HOME, or it would look for the session under another name.
         const std::string vhome = home / "v";
         test::write_credentials(vhome, test::credentials_text(origin, Json{{origin, test::slot_in_keyring()}}));
         // The item has to be stored before the collection is locked below. Its secret is a bare
         // "{}", not a session record, as this row is about the removal failing.
         auto stored = test::secret_tool(
             keyring.address(),
             {"store", "--label=seeded", "service", test::keyring_service(vhome), "username", origin}, "{}");
         EXPECT_EQ(stored.status, 0) << stored.out;
         EXPECT_EQ(test::lock_default_collection(keyring.address()), "");
         // Uses run_options with the keyring's bus address, not file_store_run as the other rows
         // do, so that logout reaches the locked keyring. The expected error stops after the
         // colon, where the store's own reason follows.
         return Scenario{
             {"logout"},
             test::run_options(home.path(), {{"VELMORA_HOME", vhome}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}}),
             "velmora: could not remove the session for https://gw.example from the OS secure store: ",
             "hint: the keyring is locked and no unlock prompt could be shown here: unlock it (log in "
             "to it on the desktop, or run gnome-keyring-daemon --unlock), then sign out again"};
       }},
  };
  test::expect_hints_on_terminal_only(k_cases);
}

}  // namespace
}  // namespace velmora
