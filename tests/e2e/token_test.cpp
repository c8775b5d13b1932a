// `velmora token` and `velmora otel-headers` end to end, on seeded sessions that need no
// renewal (renewal itself is tested in tests/e2e/renewal_test.cpp).

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;
using test::TempDir;

// Plenty of time left for either margin.
test::SeedSession fresh(const FakeGateway& gw, std::string jwt) {
  // The last two arguments are the session's lifetime and the seconds it has left: 7000 of 7200
  // remain, so a run has no cause to call /token, and the tests below can require that the gateway
  // saw no request.
  return test::session_ending_in(std::move(jwt), "rt-1", gw.url("/token"), 7200, 7000);
}

TEST(TokenEndToEnd, PrintsTheStoredTokenAlone) {
  FakeGateway gw;
  TempDir home;
  std::string jwt = test::make_jwt_for_email("dev@example.com");
  test::seed_file_session(home, gw.origin(), fresh(gw, jwt));
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, jwt + "\n");
  EXPECT_EQ(r.err, "");
  // The gateway records what reaches it, so an empty list shows that the token came from the file
  // alone, with no renewal on the way.
  EXPECT_TRUE(gw.requests().empty());
}

// A stored token with a line break (stored before answers were checked, or edited by hand) is
// never printed or sent: it would make more than one line, or a second request. (A tab or other
// character that JSON escapes is the next test's.)
TEST(TokenEndToEnd, StoredTokenWithAControlCharacterIsNeverUsed) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), fresh(gw, "abc\r\nGET /smuggled HTTP/1.1"));
  // The first two commands would print the token and the third would send it, so the loop covers
  // both ways out.
  for (const char* command : {"token", "otel-headers", "models"}) {
    SCOPED_TRACE(command);
    // The three runs share one home, so a refusal must leave the stored session in place: had the
    // first run removed it, the next would not report an unusable token.
    RunResult r = test::run_velmora({command}, test::file_store_run(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: the stored session for " + gw.origin() +
                         " holds an unusable token \u2014 run: velmora login " + gw.origin() + "\n");
  }
  EXPECT_TRUE(gw.requests().empty());
}

TEST(TokenEndToEnd, OtelHeadersNameTheTokenOnlyForTheGateway) {
  FakeGateway gw;
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  const std::string header = "{\"Authorization\":\"Bearer " + jwt + "\"}\n";
  // Same scheme and host, with only the port differing: a gateway on 40000 gives 40001. Nothing
  // has to listen there, since the command only compares the address.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(gw.port() + 1);
  struct Case {
    const char* name;
    // nullopt leaves the variable out of the run's environment, while "" sets it to an empty
    // value; both must still yield the header.
    std::optional<std::string> endpoint;
    bool withheld;
    std::optional<std::string> shown = std::nullopt;  // in the notice, when not the value itself
  };
  const Case k_cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      // An exporter may still send to the host it reads out of it.
      {"not valid UTF-8", "http://collector.example/\xff", true, "http://collector.example/\xef\xbf\xbd"},
      {"the gateway origin", gw.origin(), false},
      {"the gateway with a path", gw.url("/v1/otlp"), false},
      {"the gateway with a trailing slash", gw.url("/"), false},
      {"a local collector", "http://localhost:4318", true},
      {"a bare host name", "collector.example", true},
      {"the gateway's host and port without a scheme", "127.0.0.1:" + std::to_string(gw.port()), true},
      {"another port of the gateway's host", other_port, true},
      {"https on the gateway's host and port", "https://127.0.0.1:" + std::to_string(gw.port()), true},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    test::seed_file_session(home, gw.origin(), fresh(gw, jwt));
    test::RunOptions options = test::file_store_run(home);
    if (c.endpoint) options.env["OTEL_EXPORTER_OTLP_ENDPOINT"] = *c.endpoint;
    RunResult r = test::run_velmora({"otel-headers"}, options);
    // Withholding is not a failure: the caller still gets status 0 and a valid JSON object, just
    // an empty one, and the notice stays on stderr so that stdout can be parsed.
    EXPECT_EQ(r.status, 0);
    if (c.withheld) {
      EXPECT_EQ(r.out, "{}\n");
      // The argument of value_or is evaluated even when shown is set, so a withheld row must have
      // an endpoint. Only the invalid UTF-8 row sets shown, because its byte ff is printed as the
      // replacement character, ef bf bd.
      EXPECT_EQ(r.err, "velmora: OTEL_EXPORTER_OTLP_ENDPOINT is " + c.shown.value_or(*c.endpoint) +
                           ", not the gateway; withholding the session token\n");
    } else {
      EXPECT_EQ(r.out, header);
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_TRUE(gw.requests().empty());
}

// Whatever the stored token holds, the header object is valid compact JSON.
TEST(TokenEndToEnd, OtelHeaderValueIsEscapedAsJson) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), fresh(gw, "a\"b\\c\td/\u00e9"));
  RunResult r = test::run_velmora({"otel-headers"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"Authorization\":\"Bearer a\\\"b\\\\c\\td/\u00e9\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(TokenEndToEnd, SelectsTheGatewayByOptionThenBaseUrlThenCurrent) {
  TempDir home;
  const std::string a = "https://a.example";
  const std::string b = "https://b.example:8443";
  // The last argument makes a the current gateway, so b.jwt can only come out when the option or
  // the variable selected b.
  test::seed_credentials(home,
                         {{a, test::session_ending_in("a.jwt", "rt-a", a + "/token", 3600, 3000)},
                          {b, test::session_ending_in("b.jwt", "rt-b", b + "/token", 3600, 3000)}},
                         a);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> base_url;
    std::string out;
  };
  const Case k_cases[] = {
      {"current", {"token"}, std::nullopt, "a.jwt\n"},
      {"--gateway", {"token", "--gateway", b}, std::nullopt, "b.jwt\n"},
      {"--gateway as typed", {"token", "--gateway", "B.example:8443/"}, std::nullopt, "b.jwt\n"},
      {"ANTHROPIC_BASE_URL", {"token"}, b, "b.jwt\n"},
      {"--gateway before ANTHROPIC_BASE_URL", {"token", "--gateway", a}, b, "a.jwt\n"},
      {"otel-headers with --gateway",
       {"otel-headers", "--gateway", b},
       std::nullopt,
       "{\"Authorization\":\"Bearer b.jwt\"}\n"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::RunOptions options = test::file_store_run(home);
    if (c.base_url) options.env["ANTHROPIC_BASE_URL"] = *c.base_url;
    RunResult r = test::run_velmora(c.args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A failure prints one line on stderr and nothing at all on stdout.
TEST(TokenEndToEnd, NotSignedInFailsWithNothingOnStdout) {
  FakeGateway gw;
  const std::string gw_hint = "not signed in to " + gw.origin() + " \u2014 run: velmora login " + gw.origin();
  const std::string hint = "not signed in \u2014 run: velmora login <gateway-url>";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // When true, a usable session exists but for the wrong gateway: the run must fail and not fall
    // back to printing o.jwt.
    bool seed_other;  // a session for another gateway, which is current
    std::string failure;
  };
  // The rows with a foreign endpoint fix the order of the checks: a signed-in run would print {}
  // and exit 0 there, but a missing session must fail first, without the withholding notice.
  const Case k_cases[] = {
      {"token, no file", {"token"}, {}, false, hint},
      {"otel-headers, no file", {"otel-headers"}, {}, false, hint},
      {"otel-headers with a foreign endpoint",
       {"otel-headers"},
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://localhost:4318"}},
       false,
       hint},
      {"token --gateway without a session", {"token", "--gateway", gw.origin()}, {}, true, gw_hint},
      {"otel-headers --gateway without a session",
       {"otel-headers", "--gateway", gw.origin()},
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://localhost:4318"}},
       true,
       gw_hint},
      {"ANTHROPIC_BASE_URL without a session", {"token"}, {{"ANTHROPIC_BASE_URL", gw.origin()}}, true, gw_hint},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps a session seeded for one from reaching another; rows that seed
    // nothing run with no credentials file.
    TempDir home;
    if (c.seed_other)
      test::seed_file_session(home, "https://other.example",
                              test::session_ending_in("o.jwt", "rt", "https://other.example/token", 3600, 3000));
    RunResult r = test::run_velmora(c.args, test::file_store_run(home, c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: " + c.failure + "\n");
  }
  EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
}  // namespace velmora
