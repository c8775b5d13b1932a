// `velmora login` end to end: the real binary against the loopback fake gateway, each run in a
// fresh home.

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/test_tls.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::default_link;
using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::RunResult;
using test::sign_in_lines;
using test::TempDir;
using test::text_answer;

// The first path the program asks for. Some tests register answers under it, and others append it
// to an origin to build the URL expected in an error text.
constexpr const char* k_discovery = "/.well-known/oauth-authorization-server";

// Ends with the newline because callers compare the whole of stderr, so one extra or missing line
// fails the test. The default `who` is the identity the gateway's default tokens carry.
std::string signed_in(const FakeGateway& gw, const std::string& who = "user@example.com") {
  return "Signed in to " + gw.origin() + " as " + who + "\n";
}

// The status is a parameter because the tests pair the same error code with different statuses:
// authorization_pending is sent with 400, 503 and 200, and the outcome differs for 200.
FakeAnswer oauth_error(const std::string& code, int status = 400) { return json_answer(Json{{"error", code}}, status); }

// A device authorization like the default one, with `changes` applied (null removes a member).
Json device_answer(const FakeGateway& gw, const Json& changes) {
  // A local value, so the changes reach the program only once a caller registers the result with
  // answer().
  Json d = gw.default_device_authorization();
  for (const auto& [k, v] : changes.items()) {
    // A null for verification_uri_complete is kept and sent as JSON null, while a null for another
    // member removes it: {"interval": null} yields an answer with no interval at all.
    if (v.is_null() && k != "verification_uri_complete")
      d.erase(k);
    else
      d[k] = v;
  }
  return d;
}

// Runs `velmora login <origin>` with the file store, so a test can read the session back from the
// credentials file in `home`. Unless the caller says otherwise the run gets --no-browser, which
// keeps a test from opening a browser on the machine it runs on.
RunResult login(const FakeGateway& gw, const TempDir& home, bool no_browser = true,
                std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> args = {"login", gw.origin()};
  if (no_browser) args.push_back("--no-browser");
  return test::run_velmora(args, test::file_store_run(home, std::move(env)));
}

// A gateway and a fresh home of its own, for one of several sign-ins made at once.
struct SignIn {
  // The gateway is held by pointer, so a SignIn can be moved when a vector grows while the gateway
  // and home stay at the same address. The default argument lets a vector of n entries build n
  // plain http gateways.
  explicit SignIn(test::Transport transport = test::Transport::http)
      : gw(std::make_unique<FakeGateway>(transport)), home(std::make_unique<TempDir>()) {}
  std::unique_ptr<FakeGateway> gw;
  std::unique_ptr<TempDir> home;
  std::map<std::string, std::optional<std::string>> env;  // added to the run's environment
  bool no_browser = true;
};

// `velmora login` for every one of `runs` at once; the results in the order of `runs`.
std::vector<RunResult> login_all(const std::vector<SignIn>& runs) {
  // Each job holds a reference into `runs`, so the vector must not change until the results are
  // back. A run waits at least one poll interval if it polls at all, and running them together
  // costs about the slowest run instead of the sum.
  std::vector<std::function<RunResult()>> jobs;
  for (const SignIn& run : runs) jobs.push_back([&run] { return login(*run.gw, *run.home, run.no_browser, run.env); });
  return test::run_concurrently(jobs);
}

// A sign-in that ends signed in after `token_requests` polls; how long it took.
std::chrono::steady_clock::duration signed_in_after_polls(const FakeGateway& gw, const TempDir& home,
                                                          size_t token_requests) {
  // A steady clock, because a change of the system time during the run would distort the
  // measurement. The span also covers process start and all requests, so callers can check only a
  // lower bound on it.
  auto start = std::chrono::steady_clock::now();
  RunResult r = login(gw, home);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
  // The count separates a correct wait from one that was long for another reason: a run that
  // polled too early would show more requests here.
  EXPECT_EQ(gw.requests_to("/token").size(), token_requests);
  return took;
}

// Checks the outcome of a plain sign-in in three places: the terminal output, the exact bytes of
// the credentials file, and a later command that has to find the session by itself.
TEST(LoginEndToEnd, SignsInStoresTheSessionAndMakesItCurrent) {
  FakeGateway gw;
  TempDir home;
  // The issue time is chosen inside the program, so the test takes the clock on both sides of the
  // run and requires the stored value to lie between the two readings, ends included.
  uint64_t before = test::unix_now();
  RunResult r = login(gw, home);
  uint64_t after = test::unix_now();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));

  // The file is exactly the session the gateway issued, kept in the file, and current.
  Json stored = test::read_credentials(home);
  ASSERT_TRUE(stored.is_object()) << test::read_file(test::credentials_path(home));
  // A slot without issued_at reads as 0, which the lower bound then rejects.
  uint64_t issued = stored["sessions"][gw.origin()].value("issued_at", uint64_t{0});
  EXPECT_GE(issued, before);
  EXPECT_LE(issued, after);
  Json tokens = gw.default_tokens();
  // The expected session is built from the gateway's tokens and the issue time just checked. The
  // end is that time plus 3600, so an issue time of 1000 would have to be stored with an end of
  // 4600.
  test::SeedSession want{tokens["access_token"].get<std::string>(), "refresh-token-1", gw.url("/token"), issued,
                         issued + 3600};
  Json want_file = {{"current", gw.origin()}, {"sessions", {{gw.origin(), test::file_slot(want)}}}};
  // Compares text, not parsed JSON, so the two-space indentation, the order of members and the
  // missing final newline are checked along with the values.
  EXPECT_EQ(test::read_file(test::credentials_path(home)), want_file.dump(2));

  // `current` makes it the gateway of later commands.
  RunResult token = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(token.status, 0);
  EXPECT_EQ(token.out, want.jwt + "\n");
  EXPECT_EQ(token.err, "");
}

// A sign-in that succeeds at the first poll makes exactly three requests: discovery, device
// authorization, token. Their order and bodies are fixed here, so an additional request or a
// reordered form field fails the test.
TEST(LoginEndToEnd, RequestsCarryExactBodiesAndHeaders) {
  FakeGateway gw;
  TempDir home;
  // Characters that the form encoding must escape.
  gw.answer("/device", json_answer(device_answer(gw, {{"device_code", "dc:1/\u00e4 b+~*"}})));
  RunResult r = login(gw, home);
  ASSERT_EQ(r.status, 0) << r.err;

  auto requests = gw.requests();
  // Fatal, because the checks below index the first three requests and would read past the end of
  // a shorter list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, k_discovery);
  EXPECT_EQ(requests[0].body, "");
  // header_problems gives an empty text when nothing is wrong, so a failure prints the problems
  // themselves. The last argument is false for this GET and true for the two form posts.
  EXPECT_EQ(test::header_problems(requests[0], std::nullopt, false), "");

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/device");
  EXPECT_EQ(requests[1].body, "client_id=velmora");
  EXPECT_EQ(test::header_problems(requests[1], std::nullopt, true), "");

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, "/token");
  EXPECT_EQ(requests[2].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
            "&device_code=dc%3A1%2F%C3%A4+b%2B~%2A&client_id=velmora");
  EXPECT_EQ(test::header_problems(requests[2], std::nullopt, true), "");
}

// The link, the browser line and what the browser was given, for each way the browser is chosen.
TEST(LoginEndToEnd, BrowserIsStartedOnlyWhenItShouldBe) {
  // How BROWSER is set for a run: a program that records its argument, the same path with an
  // option appended, a path where no program exists, or empty with a recording xdg-open on the
  // PATH.
  enum class Browser { recording, recording_with_argument, missing, empty_with_xdg_open };
  struct Case {
    const char* name;
    Browser browser;
    bool no_browser;
    // In this table the string "drop" removes a member and null is sent as null, because a missing
    // complete link and a null one are separate cases.
    Json device_changes;    // applied to the default device authorization
    const char* link_path;  // on the gateway; "" when `link` is given
    const char* link;
    bool opened;
  };
  // In every row the sign-in succeeds; only the link shown and the start of a browser vary. The
  // complete link is preferred, and /activate is used when it is missing or null. A link away from
  // the gateway is opened only as https without a user name, but it is still printed.
  const Case k_cases[] = {
      {"recording BROWSER gets the complete link", Browser::recording, false, Json::object(),
       "/activate?user_code=WDJB-MJHT", "", true},
      {"empty BROWSER starts xdg-open", Browser::empty_with_xdg_open, false, Json::object(),
       "/activate?user_code=WDJB-MJHT", "", true},
      {"missing BROWSER program", Browser::missing, false, Json::object(), "/activate?user_code=WDJB-MJHT", "", false},
      {"the whole BROWSER value is the program", Browser::recording_with_argument, false, Json::object(),
       "/activate?user_code=WDJB-MJHT", "", false},
      {"--no-browser", Browser::recording, true, Json::object(), "/activate?user_code=WDJB-MJHT", "", false},
      {"no complete link", Browser::recording, false, Json{{"verification_uri_complete", "drop"}}, "/activate", "",
       true},
      {"complete link null", Browser::recording, false, Json{{"verification_uri_complete", nullptr}}, "/activate", "",
       true},
      {"https link elsewhere", Browser::recording, false,
       Json{{"verification_uri_complete", "https://login.example/activate?c=1"}}, "",
       "https://login.example/activate?c=1", true},
      {"plain http link elsewhere is shown only", Browser::recording, false,
       Json{{"verification_uri_complete", "http://login.example/activate"}}, "", "http://login.example/activate",
       false},
      {"file link is shown only", Browser::recording, false, Json{{"verification_uri_complete", "file:///etc/passwd"}},
       "", "file:///etc/passwd", false},
      {"https link with a user name is shown only", Browser::recording, false,
       Json{{"verification_uri_complete", "https://gw.example%2Factivate@login.example/activate"}}, "",
       "https://gw.example%2Factivate@login.example/activate", false},
  };

  std::vector<SignIn> runs(std::size(k_cases));
  // An entry stays null for the missing-program case, which has no recorder to ask afterwards.
  std::vector<std::unique_ptr<test::RecordingBrowser>> browsers(std::size(k_cases));
  std::vector<std::string> links(std::size(k_cases));
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    const Case& c = k_cases[i];
    SignIn& run = runs[i];
    std::unique_ptr<test::RecordingBrowser>& browser = browsers[i];
    // Starts from the unchanged default and applies the row's changes here, since device_answer
    // has no "drop" marker.
    Json device = device_answer(*run.gw, Json::object());
    for (const auto& [k, v] : c.device_changes.items()) {
      if (v == "drop")
        device.erase(k);
      else
        device[k] = v;
    }
    run.gw->answer("/device", json_answer(device));
    // A row that gives a path gets its link only now, because the gateway's origin is not known
    // when the table is written. A row with a full link uses it as it is.
    links[i] = *c.link ? std::string(c.link) : run.gw->url(c.link_path);
    run.no_browser = c.no_browser;
    switch (c.browser) {
      case Browser::recording:
        browser = std::make_unique<test::RecordingBrowser>(*run.home);
        run.env["BROWSER"] = browser->program();
        break;
      case Browser::recording_with_argument:
        browser = std::make_unique<test::RecordingBrowser>(*run.home);
        // The value is taken as one program path and not split at the space, so it names a file
        // that does not exist. The recorder must stay silent and the sign-in must go on.
        run.env["BROWSER"] = browser->program() + " --new-window";
        break;
      case Browser::missing: run.env["BROWSER"] = *run.home / "no-such-browser"; break;
      case Browser::empty_with_xdg_open:
        // The recorder is named xdg-open and its directory is put first in PATH, so it is found
        // before a real xdg-open. The rest of PATH is kept, with a plain default if the test
        // itself has none.
        browser = std::make_unique<test::RecordingBrowser>(*run.home, "xdg-open");
        run.env["BROWSER"] = "";
        run.env["PATH"] = browser->directory() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        break;
    }
  }
  std::vector<RunResult> results = login_all(runs);

  for (size_t i = 0; i < std::size(k_cases); ++i) {
    const Case& c = k_cases[i];
    SCOPED_TRACE(c.name);
    const RunResult& r = results[i];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The browser line stands between the link and the result, and appears only when a browser was
    // started. A browser that could not be started leaves no message and does not change the exit
    // status.
    EXPECT_EQ(r.err, sign_in_lines(links[i]) + (c.opened ? "(opened in your browser)\n" : "") + signed_in(*runs[i].gw));
    // An expected recording is allowed 5 s, so a slow machine does not fail the test. Where none
    // is expected 300 ms is enough, and a longer wait would be spent in full on each such row.
    if (browsers[i]) {
      // The sign-in took a poll interval after the start, so a browser that ran has written.
      auto got = browsers[i]->recorded(c.opened ? 5000ms : 300ms);
      if (c.opened)
        EXPECT_EQ(got, links[i] + "\n");
      else
        EXPECT_EQ(got, std::nullopt);
    }
  }
}

// Two pending answers and then the tokens make three requests. The second pending answer has
// status 503, which shows that the error code decides whether to go on polling, not the status.
TEST(LoginEndToEnd, KeepsPollingWhileAuthorizationIsPending) {
  FakeGateway gw;
  TempDir home;
  gw.answer_sequence("/token", {oauth_error("authorization_pending"), oauth_error("authorization_pending", 503),
                                json_answer(gw.default_tokens())});
  signed_in_after_polls(gw, home, 3);
}

// With interval 1, a slow_down makes the next wait 6 s: the run cannot end before 1 + 6 s.
TEST(LoginEndToEnd, SlowDownLengthensTheWait) {
  FakeGateway gw;
  TempDir home;
  gw.answer_sequence("/token", {oauth_error("slow_down"), json_answer(gw.default_tokens())});
  // The waits add up to 1 + (1 + 5) = 7 s. The bound is 100 ms lower to allow for timer and clock
  // granularity.
  EXPECT_GE(signed_in_after_polls(gw, home, 2), 6900ms);
}

// The one test that waits the default interval of 5 s.
TEST(LoginEndToEnd, DefaultIntervalIsFiveSeconds) {
  FakeGateway gw;
  TempDir home;
  // Null removes the member, so the program receives no interval and has to use its own. The
  // gateway's default answer carries a shorter one, which keeps the other tests quick.
  gw.answer("/device", json_answer(device_answer(gw, {{"interval", nullptr}})));
  EXPECT_GE(signed_in_after_polls(gw, home, 1), 4900ms);
}

// Each row ends in exit status 1, one `velmora:` line and no credentials file. The rows differ in
// how far the sign-in got, seen in whether the link was shown and how many token requests were
// made.
TEST(LoginEndToEnd, FailuresEndTheSignInAndStoreNothing) {
  struct Case {
    const char* name;
    Json device_changes;               // applied to the default device authorization
    // When set, device_changes plays no part, because the whole answer is replaced.
    std::optional<FakeAnswer> device;  // replaces the device authorization answer
    std::vector<FakeAnswer> tokens;
    bool link_shown;
    std::string failure;  // "{te}" stands for the token endpoint, "{de}" for the device endpoint
    size_t token_requests;
  };
  // A 200 from the token endpoint is read as tokens even if its body holds an error code, so
  // authorization_pending with 200 is reported as a missing access_token. With other statuses the
  // error code is looked up first. A failing device endpoint is reported by its status alone,
  // although the body names server_error. With expires_in 0 the code is over before the first
  // poll.
  const Case k_cases[] = {
      {"access_denied",
       Json::object(),
       std::nullopt,
       {oauth_error("access_denied")},
       true,
       "sign-in was denied at the gateway",
       1},
      {"pending, then access_denied",
       Json::object(),
       std::nullopt,
       {oauth_error("authorization_pending"), oauth_error("access_denied")},
       true,
       "sign-in was denied at the gateway",
       2},
      {"expired_token",
       Json::object(),
       std::nullopt,
       {oauth_error("expired_token")},
       true,
       "the sign-in code expired before it was confirmed",
       1},
      {"expires_in 0 and interval 0: no token request",
       Json{{"expires_in", 0}, {"interval", 0}},
       std::nullopt,
       {},
       true,
       "the sign-in code expired before it was confirmed",
       0},
      {"unknown error code",
       Json::object(),
       std::nullopt,
       {oauth_error("invalid_grant")},
       true,
       "{te}: HTTP 400 invalid_grant",
       1},
      {"no error member",
       Json::object(),
       std::nullopt,
       {json_answer(Json::object(), 400)},
       true,
       "{te}: HTTP 400 with no error code",
       1},
      {"error that is not a string",
       Json::object(),
       std::nullopt,
       {json_answer(Json{{"error", 42}}, 401)},
       true,
       "{te}: HTTP 401 with no error code",
       1},
      {"error object that is an array",
       Json::object(),
       std::nullopt,
       {json_answer(Json::array({"slow_down"}), 400)},
       true,
       "{te}: HTTP 400 with no error code",
       1},
      {"500 with a body that is not JSON",
       Json::object(),
       std::nullopt,
       {text_answer(500, "<html>Internal Server Error</html>", "text/html")},
       true,
       "{te}: error decoding response body",
       1},
      {"200 without access_token",
       Json::object(),
       std::nullopt,
       {oauth_error("authorization_pending", 200)},
       true,
       "{te}: missing field `access_token`",
       1},
      {"200 without expires_in",
       Json::object(),
       std::nullopt,
       {json_answer(Json{{"access_token", "a.b.c"}})},
       true,
       "{te}: missing field `expires_in`",
       1},
      {"device authorization 500", Json::object(), oauth_error("server_error", 500), {}, false, "{de}: HTTP 500", 0},
      {"device authorization not JSON",
       Json::object(),
       text_answer(200, "device code: 42"),
       {},
       false,
       "{de}: error decoding response body",
       0},
      {"device authorization without user_code",
       Json{{"user_code", nullptr}},
       std::nullopt,
       {},
       false,
       "{de}: error decoding response body",
       0},
  };

  std::vector<SignIn> runs(std::size(k_cases));
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    const Case& c = k_cases[i];
    FakeGateway& gw = *runs[i].gw;
    gw.answer("/device", c.device ? *c.device : json_answer(device_answer(gw, c.device_changes)));
    // The rows without token answers expect no token request, so the gateway's default answer
    // there would show up as a wrong count and a successful login.
    if (!c.tokens.empty()) gw.answer_sequence("/token", c.tokens);
  }
  std::vector<RunResult> results = login_all(runs);

  for (size_t i = 0; i < std::size(k_cases); ++i) {
    const Case& c = k_cases[i];
    SCOPED_TRACE(c.name);
    const FakeGateway& gw = *runs[i].gw;
    const RunResult& r = results[i];
    std::string failure = c.failure;
    // The table is written before the gateways' origins are known, so a placeholder holds the
    // place of the URL. Both are four characters long and stand at the start, hence the
    // replacement of positions 0 to 3.
    if (failure.starts_with("{te}")) failure.replace(0, 4, gw.url("/token"));
    if (failure.starts_with("{de}")) failure.replace(0, 4, gw.url("/device"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (c.link_shown ? sign_in_lines(default_link(gw)) : "") + "velmora: " + failure + "\n");
    EXPECT_EQ(gw.requests_to("/token").size(), c.token_requests);
    // Checks for the file itself and not for an empty record: a failed sign-in in a fresh home
    // must not create one.
    EXPECT_FALSE(std::filesystem::exists(test::credentials_path(*runs[i].home)));
  }
}

// The report after the session is stored: the identity, and the note when no refresh token came.
TEST(LoginEndToEnd, ReportNamesTheIdentityAndAMissingRefreshToken) {
  struct Case {
    const char* name;
    Json claims;
    Json refresh_token;  // null: the member is sent as null; "drop": left out
    uint64_t expires_in;
    std::string report;  // after the link lines
  };
  const std::string note = "note: the gateway issued no refresh token, so this session ends in ";
  const std::string rest = " and needs a new login then\n";
  // The email claim wins over sub, and without either the identity is called unknown. The note
  // appears both for a missing and for a null refresh token; 3600 s is written as 60m and 5400 s
  // as 1h 30m.
  const Case k_cases[] = {
      {"email claim", Json{{"email", "dev@example.com"}, {"sub", "u-1"}}, "rt-1", 3600, "as dev@example.com\n"},
      {"sub claim only", Json{{"sub", "user-7"}}, "rt-1", 3600, "as user-7\n"},
      {"no identity claim", Json{{"name", "Dev"}}, "rt-1", 3600, "as unknown identity\n"},
      {"no refresh token", Json{{"email", "dev@example.com"}}, "drop", 3600,
       "as dev@example.com\n" + note + "60m" + rest},
      {"null refresh token", Json{{"email", "dev@example.com"}}, nullptr, 5400,
       "as dev@example.com\n" + note + "1h 30m" + rest},
  };

  std::vector<SignIn> runs(std::size(k_cases));
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    const Case& c = k_cases[i];
    Json tokens = {{"access_token", test::make_jwt(c.claims)}, {"token_type", "Bearer"}};
    // Null differs from "drop" and passes this test, so that row sends the member with a null
    // value.
    if (c.refresh_token != "drop") tokens["refresh_token"] = c.refresh_token;
    tokens["expires_in"] = c.expires_in;
    runs[i].gw->answer("/token", json_answer(tokens));
  }
  std::vector<RunResult> results = login_all(runs);

  for (size_t i = 0; i < std::size(k_cases); ++i) {
    const Case& c = k_cases[i];
    SCOPED_TRACE(c.name);
    const FakeGateway& gw = *runs[i].gw;
    const RunResult& r = results[i];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + "Signed in to " + gw.origin() + " " + c.report);
    Json slot = test::read_credentials(*runs[i].home)["sessions"][gw.origin()];
    // Only a real string may be stored. A refresh token sent as null must leave the member out,
    // not save a null.
    EXPECT_EQ(slot.contains("refresh_token"), c.refresh_token.is_string() && c.refresh_token != "drop");
    // The difference is compared because the times themselves depend on when the run happened. If
    // both were missing it would be 0 and match no row.
    EXPECT_EQ(slot.value("expires_at", uint64_t{0}) - slot.value("issued_at", uint64_t{0}), c.expires_in);
  }
}

// The credentials are read again after the wait: a session stored meanwhile by another run stays.
TEST(LoginEndToEnd, KeepsSessionsStoredDuringTheWait) {
  FakeGateway gw;
  TempDir home;
  auto other = test::session_ending_in("other.jwt", "other-rt", "https://other.example/token", 3600, 3000);
  auto third = test::session_ending_in("third.jwt", std::nullopt, "https://third.example/token", 3600, 3000);
  test::seed_file_session(home, "https://other.example", other);
  // The pending answer opens the gap this test needs: the program has polled once and is waiting
  // for its next interval while the file is changed underneath it.
  gw.answer_sequence("/token", {oauth_error("authorization_pending"), json_answer(gw.default_tokens())});

  RunResult r;
  // The login runs on its own thread so that the test can act in the middle of it. `r` is written
  // there and must not be read before the join.
  std::thread run([&] { r = login(gw, home); });
  // Not fatal on purpose: returning from here with the thread still joinable would end the whole
  // test program through std::terminate.
  EXPECT_TRUE(test::wait_until([&] { return !gw.requests_to("/token").empty(); }, 20s, "the first request to /token"));
  // Between the first and the second poll, as another run of the tool would.
  test::seed_credentials(home, {{"https://other.example", other}, {"https://third.example", third}},
                         "https://third.example");
  run.join();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
  Json stored = test::read_credentials(home);
  // The other run had made third.example current, and the login that finishes last takes that over
  // while leaving the other entries in place.
  EXPECT_EQ(stored["current"], gw.origin());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored["sessions"].items()) keys.push_back(k);
  // The keys are expected in sorted order. The gateway comes first because its origin starts with
  // "http:", and ':' sorts before the 's' of "https".
  EXPECT_EQ(keys, (std::vector<std::string>{gw.origin(), "https://other.example", "https://third.example"}));
  EXPECT_EQ(stored["sessions"]["https://third.example"], test::file_slot(third));
}

// No storage mode and no Secret Service: the session goes to the file, with a warning.
TEST(LoginEndToEnd, WarnsWhenTheSessionFallsBackToTheFile) {
  FakeGateway gw;
  TempDir home;
  // Built by hand and not through login(), which would select the file store and so prevent the
  // fallback.
  test::RunOptions options;
  options.home = home.path();
  RunResult r = test::run_velmora({"login", gw.origin(), "--no-browser"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The reason inside the parentheses comes from the platform and can vary. Only the text around
  // it is fixed, and the size check below makes sure that some reason was given.
  const std::string head =
      sign_in_lines(default_link(gw)) + signed_in(gw) + "warning: no secure storage here (Platform failure: ";
  const std::string tail = "); the session is kept in " + test::credentials_path(home) + ", readable only by you\n";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
  EXPECT_GT(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()]["storage"], "file");
}

// The store is checked before the first request, so nobody confirms a code for a session that
// could not be kept. Unlike the run without a storage mode, this one must not fall back to the
// file.
TEST(LoginEndToEnd, KeyringModeWithoutSecureStoreFailsBeforeAnyRequest) {
  FakeGateway gw;
  TempDir home;
  test::RunOptions options;
  options.home = home.path();
  options.env["VELMORA_STORAGE"] = "keyring";
  RunResult r = test::run_velmora({"login", gw.origin(), "--no-browser"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("velmora: VELMORA_STORAGE=keyring, but no OS secure store is reachable: ")) << r.err;
  EXPECT_TRUE(gw.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
}

TEST(LoginHttp, DiscoveryRedirectIsNotFollowed) {
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    FakeGateway gw;
    TempDir home;
    FakeAnswer redirect = text_answer(status, "");
    redirect.headers = {{"location", gw.url("/elsewhere")}};
    gw.answer(k_discovery, redirect);
    // The target serves a valid discovery document, so a program that followed the redirect would
    // sign in and fail the checks below. The request count shows that the target was not even
    // asked.
    gw.answer("/elsewhere", json_answer(gw.default_discovery()));
    RunResult r = login(gw, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: " + gw.origin() + " does not serve the gateway protocol (discovery answered HTTP " +
                         std::to_string(status) + ")\n");
    EXPECT_EQ(gw.requests().size(), 1u);
  }
}

// Over HTTPS the gateway is trusted through SSL_CERT_FILE only.
TEST(LoginHttp, TlsNeedsTheGatewaysAuthority) {
  const test::TestTls& tls = test::test_tls();
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    bool trusted;
  };
  const Case k_cases[] = {
      {"the test authority", tls.ca_file, true},
      {"the system store only", std::nullopt, false},
      {"an unrelated authority", tls.other_ca_file, false},
  };
  std::vector<SignIn> runs;
  for (const Case& c : k_cases) {
    // The reference is used only within this pass, since the next emplace_back may move the
    // entries.
    SignIn& run = runs.emplace_back(test::Transport::https);
    if (c.cert_file) run.env["SSL_CERT_FILE"] = *c.cert_file;
  }
  std::vector<RunResult> results = login_all(runs);
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    SCOPED_TRACE(k_cases[i].name);
    const FakeGateway& gw = *runs[i].gw;
    const RunResult& r = results[i];
    EXPECT_EQ(r.out, "");
    if (k_cases[i].trusted) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
    } else {
      EXPECT_EQ(r.status, 1);
      // The cause after the prefix is the TLS library's own wording, so the test asks only that
      // there is one: more than the prefix and the final newline.
      const std::string head =
          "velmora: " + gw.origin() + ": error sending request for url (" + gw.url(k_discovery) + "): ";
      EXPECT_TRUE(r.err.starts_with(head)) << r.err;
      EXPECT_GT(r.err.size(), head.size() + 1) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
      // Certificate checking fails during the handshake, before an HTTP request is sent, so the
      // gateway has nothing to record.
      EXPECT_TRUE(gw.requests().empty());
    }
  }
}

TEST(LoginHttp, UnreachablePortFailsWithTheSendingText) {
  test::ClosedPort closed;
  const std::string origin = closed.origin();
  TempDir home;
  RunResult r = test::run_velmora({"login", origin, "--no-browser"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The same shape of message as for a TLS failure, with the system's reason after the last colon
  // left open.
  const std::string head = "velmora: " + origin + ": error sending request for url (" + origin + k_discovery + "): ";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_GT(r.err.size(), head.size() + 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
}

// Codes and tokens go only to https endpoints, or http on a loopback host; any other endpoint
// named by discovery is refused before the device authorization is asked for.
TEST(LoginHttp, EndpointsThatAreNotHttpsAreRefused) {
  struct Case {
    const char* name;
    const char* member;
    std::string endpoint;
  };
  const Case k_cases[] = {
      {"http device endpoint", "device_authorization_endpoint", "http://gw.example/device"},
      {"http token endpoint", "token_endpoint", "http://gw.example/token"},
      {"http token endpoint on a private address", "token_endpoint", "http://10.0.0.1:8080/token"},
      {"ftp token endpoint", "token_endpoint", "ftp://gw.example/token"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    Json discovery = gw.default_discovery();
    // Replaces one endpoint and leaves the other at its default, so a refusal can be traced to the
    // member named in the row.
    discovery[c.member] = c.endpoint;
    gw.answer(k_discovery, json_answer(discovery));
    RunResult r = login(gw, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: " + c.endpoint + ": refusing to send credentials to an endpoint that is not https\n");
    ASSERT_EQ(gw.requests().size(), 1u);
    // In the three token endpoint rows the device endpoint is still usable, and yet it was not
    // asked: both endpoints are checked before either is used.
    EXPECT_EQ(gw.requests()[0].path, k_discovery);
  }
}

// Loopback http endpoints on another port are fine, like loopback gateways.
TEST(LoginHttp, LoopbackHttpEndpointsElsewhereAreUsed) {
  FakeGateway gw;
  FakeGateway auth;
  TempDir home;
  Json discovery = gw.default_discovery();
  // One endpoint names the host as localhost and the other uses the second gateway's own URL, so
  // both forms have to pass the https rule.
  discovery["device_authorization_endpoint"] = "http://localhost:" + std::to_string(auth.port()) + "/device";
  discovery["token_endpoint"] = auth.url("/token");
  gw.answer(k_discovery, json_answer(discovery));
  // The answer is built from `gw` although `auth` sends it, so the link shown still belongs to the
  // gateway being signed in to.
  auth.answer("/device", json_answer(device_answer(gw, Json::object())));
  RunResult r = login(gw, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
  EXPECT_EQ(auth.requests_to("/device").size(), 1u);
  EXPECT_EQ(auth.requests_to("/token").size(), 1u);
  // The session is filed under the gateway's origin but keeps the token endpoint that discovery
  // named, even though that is on another port.
  EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()]["token_endpoint"], auth.url("/token"));
}

}  // namespace
}  // namespace velmora
