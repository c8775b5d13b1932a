// `velmora models` end to end against the fake gateway, on seeded sessions.

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::RunResult;
using test::TempDir;
using test::text_answer;

// A signed-in home for `gw` whose session needs no renewal.
void sign_in(const TempDir& home, const FakeGateway& gw, const std::string& jwt) {
  // The last argument decides whether a renewal happens first: with 3000 the listing goes straight
  // to the models endpoint, while RenewsADueSessionBeforeListing passes 600 and gets a token
  // request before it. Tests that count exactly one request depend on this value.
  test::seed_file_session(home, gw.origin(), test::session_ending_in(jwt, "rt-1", gw.url("/token"), 3600, 3000));
}

RunResult models(const TempDir& home) { return test::run_velmora({"models"}, test::file_store_run(home)); }

// The answer mixes well-formed entries with broken ones to show that a bad entry costs only its
// own line, not the listing. An id that is missing or not a string prints as "?", and so does an
// element that is not an object. A display name that is missing, not a string or equal to the id
// is left out.
TEST(ModelsEndToEnd, PrintsOneLinePerModelWithPaddedIdentifiers) {
  FakeGateway gw;
  TempDir home;
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  sign_in(home, gw, jwt);
  // These two sit at and beyond the column width: id40 fills it exactly and gets no padding, while
  // id45 is 45 code points (46 bytes in UTF-8) and must be printed whole, followed by a single
  // space.
  const std::string id40(40, 'm');
  const std::string id45 = std::string(44, 'x') + "\u00e9";
  gw.answer(
      "/v1/models",
      json_answer(Json{{"object", "list"},
                       {"data", Json::array({
                                    Json{{"id", "claude-opus4"}, {"display_name", "Claude Opus 4"}, {"created", 1}},
                                    Json{{"id", "claude-haiku-4-5"}},
                                    Json{{"id", "mod\u00e8le-\u00fc"}, {"display_name", "Mod\u00e8le"}},
                                    Json{{"id", "same-name"}, {"display_name", "same-name"}},
                                    Json{{"id", 7}, {"display_name", "Seven"}},
                                    Json{{"display_name", "?"}},
                                    Json{{"id", "numbered"}, {"display_name", 5}},
                                    "not an object",
                                    Json{{"id", id40}, {"display_name", "Forty"}},
                                    Json{{"id", id45}, {"display_name", "Longer"}},
                                })}}));

  // Padding counts code points, not bytes: "claude-opus4" has 12 and takes 28 spaces, and the
  // accented id has 8 in 10 bytes and takes 32. A line without a display name ends right after the
  // id, with no trailing spaces.
  RunResult r = models(home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // 40 code points, then one space, then the display name.
  EXPECT_EQ(r.out, "claude-opus4" + std::string(28, ' ') +
                       " Claude Opus 4\n"
                       "claude-haiku-4-5\n"
                       "mod\u00e8le-\u00fc" +
                       std::string(32, ' ') +
                       " Mod\u00e8le\n"
                       "same-name\n"
                       "?" +
                       std::string(39, ' ') +
                       " Seven\n"
                       "?\n"
                       "numbered\n"
                       "?\n" +
                       id40 + " Forty\n" + id45 + " Longer\n");

  auto requests = gw.requests();
  // An assertion rather than an expectation, because the lines after it index requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(test::header_problems(requests[0], "Bearer " + jwt, false), "");
}

// An empty listing counts as success: status 0, nothing on stdout, and the notice on stderr
// without the "velmora: " prefix that failures carry.
TEST(ModelsEndToEnd, NothingUsableGivesTheEmptyListNotice) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    Json claims;
    std::string identity;
  };
  // Both claims are present so that the cases using it show email winning over sub; the "identity
  // from sub" case drops email to reach the fallback.
  const Json email = {{"email", "dev@example.com"}, {"sub", "u-1"}};
  // The 404 body does list a model, so that case passes only if the status is decisive and the
  // body is ignored. Likewise "m" appears inside an object and under a top-level array, where it
  // must not be picked up.
  const Case k_cases[] = {
      {"404 with a JSON body", json_answer(Json{{"data", Json::array({Json{{"id", "m"}}})}}, 404), email,
       "dev@example.com"},
      {"no data", json_answer(Json{{"object", "list"}}), email, "dev@example.com"},
      {"empty data", json_answer(Json{{"data", Json::array()}}), email, "dev@example.com"},
      {"data that is an object", json_answer(Json{{"data", Json{{"id", "m"}}}}), email, "dev@example.com"},
      {"data null", json_answer(Json{{"data", nullptr}}), email, "dev@example.com"},
      {"a top level that is an array", json_answer(Json::array({Json{{"id", "m"}}})), email, "dev@example.com"},
      {"identity from sub", json_answer(Json{{"data", Json::array()}}), Json{{"sub", "user-7"}}, "user-7"},
      {"no identity", json_answer(Json{{"data", Json::array()}}), Json::object(), "unknown identity"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    sign_in(home, gw, test::make_jwt(c.claims));
    gw.answer("/v1/models", c.answer);
    RunResult r = models(home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, gw.origin() + " serves no models to " + c.identity + "\n");
  }
}

TEST(ModelsEndToEnd, GatewayFailuresEndTheCommand) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string failure;  // "{o}" is the origin, "{u}" the request URL
  };
  // The location names a path that the loop makes answer with a valid list, so following the
  // redirect would print "m" and exit 0 instead of failing.
  FakeAnswer redirect = text_answer(302, "");
  redirect.headers = {{"location", "/elsewhere"}};
  const Case k_cases[] = {
      {"401", json_answer(Json{{"error", "unauthorized"}}, 401), "{o} rejected the session token"},
      {"403", text_answer(403, "Forbidden"), "{o} rejected the session token"},
      {"500", json_answer(Json{{"error", "server_error"}}, 500), "{u}: HTTP 500"},
      {"302 is not followed", redirect, "{u}: HTTP 302"},
      {"200 that is not JSON", text_answer(200, "<html>models</html>"), "{u}: error decoding response body"},
      {"200 with an empty body", text_answer(200, ""), "{u}: error decoding response body"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    sign_in(home, gw, test::make_jwt_for_email("dev@example.com"));
    gw.answer("/v1/models", c.answer);
    gw.answer("/elsewhere", json_answer(Json{{"data", Json::array({Json{{"id", "m"}}})}}));
    // Origin and URL are known only once this case's gateway exists, so the table holds
    // placeholders and a copy is filled in here. Only a placeholder at the very start is replaced.
    std::string failure = c.failure;
    if (failure.starts_with("{o}")) failure.replace(0, 3, gw.origin());
    if (failure.starts_with("{u}")) failure.replace(0, 3, gw.url("/v1/models"));
    RunResult r = models(home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: " + failure + "\n");
    // One request means no retry after the 500, no renewal after the 401 and no second hop after
    // the 302.
    EXPECT_EQ(gw.requests().size(), 1u);
  }
}

// The listing asks for the session with the token's margin: a due session is renewed first and
// the new token is the one sent.
TEST(ModelsEndToEnd, RenewsADueSessionBeforeListing) {
  FakeGateway gw;
  TempDir home;
  // No answers are set on this gateway, so both the new tokens and the model list come from the
  // fake's defaults.
  test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, 600));
  RunResult r = models(home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "claude-sonnet-4-5" + std::string(23, ' ') + " Claude Sonnet 4.5\nclaude-haiku-4-5\n");
  auto requests = gw.requests();
  // The order matters as much as the count: the token request has to come before the listing, or
  // the listing would carry "old.jwt".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/token");
  EXPECT_EQ(requests[1].path, "/v1/models");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + gw.default_tokens()["access_token"].get<std::string>());
}

// The home is left unseeded and no gateway is started, since the command must fail before it has
// an address to contact.
TEST(ModelsEndToEnd, NotSignedInFails) {
  TempDir home;
  RunResult r = models(home);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmora: not signed in \u2014 run: velmora login <gateway-url>\n");
}

}  // namespace
}  // namespace velmora
