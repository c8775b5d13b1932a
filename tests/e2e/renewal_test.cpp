// Session renewal end to end, through `velmora token` and `velmora otel-headers` on seeded
// credentials.json files.

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/renewal_runs.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::RunResult;
using test::SeedSession;
using test::TempDir;
using test::text_answer;

// The whole of standard output is compared with this text, so the missing space after the colon
// and the closing newline count. The jwt goes in unescaped, which is right for the plain ones used
// here, since none holds a quote or a backslash.
std::string header_line(const std::string& jwt) { return "{\"Authorization\":\"Bearer " + jwt + "\"}\n"; }

// What the command prints for `jwt`.
std::string printed(const std::string& command, const std::string& jwt) {
  // Whatever is not `token` gets the header form, so a third command would need a branch of its
  // own here.
  return command == "token" ? jwt + "\n" : header_line(jwt);
}

// The file's last modification time, to the nanosecond.
struct timespec modified(const std::string& path) {
  // Zeroed first: if `stat` fails, the caller gets a zero time and not leftover stack bytes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Moves the file's modification time an hour back, so that any rewrite shows.
void age_file(const std::string& path) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // `utimes` takes the access time first and the modification time second. Both have zero
  // microseconds, so a rewrite shows by at least an hour in the seconds, however soon after the
  // seeding it comes.
  timeval times[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
  // A fatal assertion needs a function that returns void, and it leaves only this helper: the
  // calling test is marked as failed but carries on.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Passes no `--gateway`. Tests that name a gateway, or need more environment than the file
// store's, call `run_velmora` themselves.
RunResult run(const std::string& command, const TempDir& home) {
  return test::run_velmora({command}, test::file_store_run(home));
}

TEST(RenewalEndToEnd, FreshSessionMakesNoRequestAndNoWrite) {
  FakeGateway gw;
  for (const std::string command : {"token", "otel-headers"}) {
    SCOPED_TRACE(command);
    TempDir home;
    test::seed_file_session(home, gw.origin(),
                            test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 7200, 2400));
    const std::string path = test::credentials_path(home);
    age_file(path);
    const std::string before = test::read_file(path);
    const auto mtime = modified(path);

    RunResult r = run(command, home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, printed(command, "old.jwt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(modified(path).tv_sec, mtime.tv_sec);
    EXPECT_EQ(modified(path).tv_nsec, mtime.tv_nsec);
    EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});
  }
  EXPECT_TRUE(gw.requests().empty());
}

// Due when the end is within the smaller of the command's margin (900 or 2100 s) and half the
// lifetime. Rows keep well clear of the exact boundary, which moves with the clock.
TEST(RenewalEndToEnd, DueByTheSmallerOfMarginAndHalfTheLifetime) {
  struct Case {
    const char* command;
    int64_t lifetime;
    int64_t left;
    bool renewed;
  };
  const Case k_cases[] = {
      {"token", 3600, 600, true},                                               // margin 900
      {"token", 3600, 1500, false},        {"otel-headers", 3600, 1500, true},  // half-life 1800 < 2100
      {"otel-headers", 3600, 2000, false}, {"token", 7200, 1800, false},
      {"otel-headers", 7200, 1800, true},                              // margin 2100
      {"otel-headers", 7200, 2400, false}, {"token", 600, 290, true},  // half-life 300
      {"token", 600, 320, false},          {"otel-headers", 600, 290, true},
      {"otel-headers", 600, 320, false},   {"token", -100, 60, false},  // ends before it was issued: threshold 0
      {"token", -100, -5, true},
  };
  FakeGateway gw;
  const std::string new_jwt = gw.default_tokens()["access_token"].get<std::string>();
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.command) + " lifetime " + std::to_string(c.lifetime) + " left " +
                 std::to_string(c.left));
    TempDir home;
    gw.clear_requests();
    test::seed_file_session(home, gw.origin(),
                            test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), c.lifetime, c.left));
    RunResult r = run(c.command, home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, printed(c.command, c.renewed ? new_jwt : "old.jwt"));
    EXPECT_EQ(gw.requests_to("/token").size(), c.renewed ? 1u : 0u);
  }
}

TEST(RenewalEndToEnd, RenewedSessionIsStoredWithNewTimes) {
  struct Case {
    const char* name;
    Json refresh_token;  // "drop": the answer leaves the member out
    std::string stored_refresh_token;
  };
  const Case k_cases[] = {
      {"no refresh token in the answer keeps the old one", "drop", "old/refresh token+"},
      {"a null refresh token keeps the old one", nullptr, "old/refresh token+"},
      {"a new refresh token replaces it", "rt-2", "rt-2"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    // The stored endpoint is used as it is, not one derived from the origin.
    const std::string endpoint = gw.url("/oauth2/token");
    SeedSession other = test::session_ending_in("other.jwt", "other-rt", "https://other.example/token", 3600, 3000);
    test::seed_credentials(
        home,
        {{gw.origin(), test::session_ending_in("old.jwt", "old/refresh token+", endpoint, 3600, 300)},
         {"https://other.example", other}},
        "https://other.example");
    Json answer = {{"access_token", "new.jwt"}, {"token_type", "Bearer"}};
    if (c.refresh_token != "drop") answer["refresh_token"] = c.refresh_token;
    answer["expires_in"] = 1800;
    gw.answer("/oauth2/token", json_answer(answer));

    uint64_t before = test::unix_now();
    RunResult r = test::run_velmora({"token", "--gateway", gw.origin()}, test::file_store_run(home));
    uint64_t after = test::unix_now();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "new.jwt\n");
    EXPECT_EQ(r.err, "");

    auto requests = gw.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/oauth2/token");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=old%2Frefresh+token%2B&client_id=velmora");
    EXPECT_EQ(test::header_problems(requests[0], std::nullopt, true), "");

    Json stored = test::read_credentials(home);
    uint64_t issued = stored["sessions"][gw.origin()].value("issued_at", uint64_t{0});
    EXPECT_GE(issued, before);
    EXPECT_LE(issued, after);
    SeedSession want{"new.jwt", c.stored_refresh_token, endpoint, issued, issued + 1800};
    Json want_file = {
        {"current", "https://other.example"},
        {"sessions", {{gw.origin(), test::file_slot(want)}, {"https://other.example", test::file_slot(other)}}}};
    EXPECT_EQ(test::read_file(test::credentials_path(home)), want_file.dump(2));
    // The lock is gone with the run.
    EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});
  }
}

// A file as a save writes it has only the renewed slot written anew; one laid out otherwise
// (here compact, its keys out of order) is read and written in full. Either way the file is
// then exactly the saved form of the sessions.
TEST(RenewalEndToEnd, RenewalWritesTheSavedFormFromAnyLayout) {
  for (const bool saved_layout : {true, false}) {
    SCOPED_TRACE(saved_layout ? "as saved" : "laid out by hand");
    FakeGateway gw;
    TempDir home;
    const std::string endpoint = gw.url("/token");
    SeedSession other = test::session_ending_in("other.jwt", "other-rt", "https://other.example/token", 3600, 3000);
    Json sessions = Json::object();
    if (!saved_layout) sessions["https://other.example"] = test::file_slot(other);
    sessions[gw.origin()] = test::file_slot(test::session_ending_in("old.jwt", "rt-1", endpoint, 3600, 300));
    sessions["https://keyring.example"] = Json{{"storage", "keyring"}};
    if (saved_layout) sessions["https://other.example"] = test::file_slot(other);
    const Json seeded = {{"current", gw.origin()}, {"sessions", sessions}};
    std::filesystem::create_directories(test::velmora_home(home));
    test::write_file(test::credentials_path(home), saved_layout ? seeded.dump(2) : seeded.dump());
    gw.answer("/token",
              json_answer(Json{{"access_token", "new.jwt"}, {"refresh_token", "rt-2"}, {"expires_in", 1800}}));

    RunResult r = run("token", home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "new.jwt\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(gw.requests_to("/token").size(), 1u);

    Json stored = test::read_credentials(home);
    ASSERT_TRUE(stored.is_object()) << test::read_file(test::credentials_path(home));
    const uint64_t issued = stored["sessions"][gw.origin()].value("issued_at", uint64_t{0});
    const Json want = {
        {"current", gw.origin()},
        {"sessions",
         {{gw.origin(), test::file_slot(SeedSession{"new.jwt", "rt-2", endpoint, issued, issued + 1800})},
          {"https://keyring.example", {{"storage", "keyring"}}},
          {"https://other.example", test::file_slot(other)}}}};
    EXPECT_EQ(test::read_file(test::credentials_path(home)), want.dump(2));
  }
}

TEST(RenewalEndToEnd, RefusedRenewalRemovesTheSession) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string detail;
  };
  const Case k_cases[] = {
      {"with a description",
       json_answer(Json{{"error", "invalid_grant"}, {"error_description", "refresh token revoked"}}, 400),
       "refresh token revoked"},
      {"without a description", json_answer(Json{{"error", "invalid_grant"}}, 400), "invalid_grant"},
      {"a description that is not a text", json_answer(Json{{"error", "invalid_grant"}, {"error_description", 7}}, 401),
       "invalid_grant"},
  };
  for (const std::string command : {"token", "otel-headers"}) {
    for (const Case& c : k_cases) {
      SCOPED_TRACE(command + ": " + c.name);
      FakeGateway gw;
      TempDir home;
      SeedSession other = test::session_ending_in("other.jwt", "other-rt", "https://other.example/token", 3600, 3000);
      test::seed_credentials(home,
                             {{gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, 300)},
                              {"https://other.example", other}},
                             gw.origin());
      gw.answer("/token", c.answer);
      RunResult r = test::run_velmora({command, "--gateway", gw.origin()}, test::file_store_run(home));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "velmora: the session for " + gw.origin() + " could not be renewed (" + c.detail +
                           ") \u2014 run: velmora login " + gw.origin() + "\n");
      // Gone from the file; `current` moves to the remaining gateway.
      Json want_file = {{"current", "https://other.example"},
                        {"sessions", {{"https://other.example", test::file_slot(other)}}}};
      EXPECT_EQ(test::read_credentials(home), want_file);
    }
  }
}

// Another run replaced the session while this one's refresh was being refused: the newer
// session is kept and used, not removed.
TEST(RenewalEndToEnd, RefusalLeavesANewerSessionInPlace) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, 300));
  FakeAnswer refused = json_answer(Json{{"error", "invalid_grant"}}, 400);
  // Holds the refusal back long enough for the test to see the request and replace the session
  // while the run still waits for its answer.
  refused.delay = 1500ms;
  gw.answer("/token", refused);

  // Written by the runner thread and read only after the join, so it needs no lock.
  RunResult r;
  std::thread runner([&] { r = run("token", home); });
  // Once the request has arrived, the run has already read the old session and sent rt-1, so the
  // replacement below is sure to come after that read. The check is not a fatal one: returning
  // here would destroy a thread that is still joinable, which ends the whole test process.
  EXPECT_TRUE(test::wait_until([&] { return !gw.requests_to("/token").empty(); }, 20s, "the first request to /token"));
  // All of its 3600 s are left, well outside the 900 s margin, so the run can print this jwt
  // without a renewal of its own.
  SeedSession newer = test::session_ending_in("newer.jwt", "rt-2", gw.url("/token"), 3600, 3600);
  test::seed_file_session(home, gw.origin(), newer);
  runner.join();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "newer.jwt\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()], test::file_slot(newer));
}

// A renewal that fails softly (any failure but a refusal) changes nothing stored: while the
// session is valid the run warns and uses its token; once it has ended the run fails, and the
// next run tries again.
TEST(RenewalEndToEnd, SoftFailureWarnsWhileValidAndFailsAfterExpiry) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string text;  // after the token endpoint
  };
  const Case k_cases[] = {
      {"503 that is not JSON", text_answer(503, "Service Unavailable"), ": error decoding response body"},
      {"500 server_error", json_answer(Json{{"error", "server_error"}}, 500), ": HTTP 500 server_error"},
      {"400 with a description",
       json_answer(Json{{"error", "invalid_request"}, {"error_description", "bad request body"}}, 400),
       ": HTTP 400 bad request body"},
      {"502 without error", json_answer(Json::object(), 502), ": HTTP 502 no error code"},
      {"200 without expires_in", json_answer(Json{{"access_token", "new.jwt"}}), ": missing field `expires_in`"},
      {"200 with an empty body", text_answer(200, ""), ": error decoding response body"},
  };
  for (const std::string command : {"token", "otel-headers"}) {
    for (const Case& c : k_cases) {
      for (const bool ended : {false, true}) {
        SCOPED_TRACE(command + ": " + c.name + (ended ? ", session ended" : ", session valid"));
        FakeGateway gw;
        TempDir home;
        test::seed_file_session(home, gw.origin(),
                                test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, ended ? -10 : 600));
        const std::string before = test::read_file(test::credentials_path(home));
        gw.answer("/token", c.answer);
        RunResult r = run(command, home);
        if (ended) {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, "velmora: could not renew the session for " + gw.origin() + ": " + gw.url("/token") +
                               c.text + "\n");
        } else {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.out, printed(command, "old.jwt"));
          EXPECT_EQ(r.err, "velmora: could not renew the session (" + gw.url("/token") + c.text +
                               "); using the current token\n");
        }
        // Nothing is removed: the next run tries again.
        EXPECT_EQ(test::read_file(test::credentials_path(home)), before);
        EXPECT_EQ(gw.requests_to("/token").size(), 1u);
      }
    }
  }
}

// A gateway that quotes the request back, and this run's access token with it: the refresh
// token (as sent in the form and as it is) and the access token are cut out of what the run
// shows and traces, and the rest of the text stays as it came.
TEST(RenewalEndToEnd, GatewayTextQuotingThisRunsTokensHoldsNeither) {
  const std::string refresh_token = "rt/1+x=";  // sent as "rt%2F1%2Bx%3D"
  const std::string quoted = "; as it is rt/1+x=; token old.jwt";
  const std::string cut =
      "grant_type=refresh_token&refresh_token=\u2026&client_id=velmora; as it is \u2026; token \u2026";
  struct Case {
    const char* name;
    const char* code;
  };
  for (const Case& c : {Case{"soft failure", "invalid_request"}, Case{"refusal", "invalid_grant"}}) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    test::seed_file_session(home, gw.origin(),
                            test::session_ending_in("old.jwt", refresh_token, gw.url("/token"), 3600, 600));
    gw.handle("/token", [&](const test::LoggedRequest& request) {
      return json_answer(Json{{"error", c.code}, {"error_description", "bad request body: " + request.body + quoted}},
                         400);
    });
    const std::string log = home / "trace.log";
    RunResult r =
        test::run_velmora({"token"}, test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", log}}));
    const std::string text = fmt::format("bad request body: {}", cut);
    if (std::string_view(c.code) == "invalid_request") {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "old.jwt\n");
      EXPECT_EQ(r.err, fmt::format("velmora: could not renew the session ({}: HTTP 400 {}); using the current token\n",
                                   gw.url("/token"), text));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                fmt::format("velmora: the session for {0} could not be renewed ({1}) \u2014 run: velmora login {0}\n",
                            gw.origin(), text));
    }
    const std::string trace = test::read_file(log);
    EXPECT_NE(trace.find(text), std::string::npos) << trace;
    for (const std::string secret : {"rt/1+x=", "rt%2F1%2Bx%3D", "old.jwt"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
      EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    }
  }
}

// A 2xx answer with a new, clean refresh token but another member unreadable: the failure is
// reported as any soft failure, and the new refresh token is kept with the current access token
// and times, so that the next run renews with it and is not refused as a reuse.
TEST(RenewalEndToEnd, RotatedRefreshTokenOfAnUnreadableAnswerIsKept) {
  struct Case {
    const char* name;
    Json answer;
    std::string text;  // after the token endpoint
  };
  const Case k_cases[] = {
      {"expires_in a string",
       {{"access_token", "jwt-1"}, {"refresh_token", "rt-1"}, {"expires_in", "soon"}},
       ": invalid type: string, expected a number"},
      {"access_token with a space",
       {{"access_token", "jwt-1 x"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}},
       ": `access_token` contains a control character or space"},
      {"no access_token", {{"refresh_token", "rt-1"}, {"expires_in", 3600}}, ": missing field `access_token`"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    const SeedSession seeded = test::session_ending_in("jwt-0", "rt-0", gw.url("/token"), 3600, 600);
    test::seed_file_session(home, gw.origin(), seeded);
    // rt-0 is answered once with `c.answer`, after which only rt-1 works, once.
    std::atomic<int> sent = 0;
    gw.handle("/token", [&](const test::LoggedRequest& request) {
      const int n = ++sent;
      const std::string form = "grant_type=refresh_token&refresh_token=rt-{}&client_id=velmora";
      if (n == 1 && request.body == fmt::format(fmt::runtime(form), 0)) return json_answer(c.answer);
      if (n == 2 && request.body == fmt::format(fmt::runtime(form), 1))
        return json_answer(Json{{"access_token", "jwt-2"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}});
      return json_answer(Json{{"error", "invalid_grant"}, {"error_description", "refresh token reused"}}, 400);
    });

    RunResult first = run("token", home);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "jwt-0\n");
    EXPECT_EQ(first.err,
              "velmora: could not renew the session (" + gw.url("/token") + c.text + "); using the current token\n");
    SeedSession kept = seeded;
    kept.refresh_token = "rt-1";
    EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()], test::file_slot(kept));

    RunResult next = run("token", home);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "jwt-2\n");
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(sent, 2);
  }
}

// Failures before any answer: the sending text, origin first; an endpoint that is neither
// https nor loopback http gets nothing at all.
TEST(RenewalEndToEnd, UnsendableRenewalIsASoftFailure) {
  FakeGateway gw;
  test::ClosedPort gone;
  const std::string gone_endpoint = gone.origin() + "/token";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string head;  // the warning's text starts so
    // False where the text goes on with the system's own connection error, whose wording the test
    // does not fix. Then only the start and the end are compared.
    bool exact;
  };
  const Case k_cases[] = {
      {"unreachable", gone_endpoint, gw.origin() + ": error sending request for url (" + gone_endpoint + "): ", false},
      {"plain http elsewhere", "http://gw.example/token",
       "http://gw.example/token: refusing to send credentials to an endpoint that is not https", true},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", c.endpoint, 3600, 600));
    RunResult r = run("token", home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "old.jwt\n");
    const std::string head = "velmora: could not renew the session (" + c.head;
    const std::string tail = "); using the current token\n";
    if (c.exact) {
      EXPECT_EQ(r.err, head + tail);
    } else {
      EXPECT_TRUE(r.err.starts_with(head)) << r.err;
      EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
      // Some detail must stand between the fixed start and end. A message made of those two alone
      // would pass both checks above.
      EXPECT_GT(r.err.size(), head.size() + tail.size()) << r.err;
    }
  }
  // The gateway is only the session's origin here. Both renewals go to the stored endpoint, so
  // nothing may arrive at the origin in its place.
  EXPECT_TRUE(gw.requests().empty());
}

TEST(RenewalEndToEnd, DueSessionWithoutRefreshTokenIsRemovedWhileStillValid) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(),
                          test::session_ending_in("old.jwt", std::nullopt, gw.url("/token"), 3600, 600));
  RunResult r = run("token", home);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmora: the session for " + gw.origin() +
                       " has ended and had no refresh token \u2014 run: velmora login " + gw.origin() + "\n");
  EXPECT_TRUE(gw.requests().empty());
  EXPECT_EQ(test::read_credentials(home), (Json{{"sessions", Json::object()}}));
}

// The session is renewed before the endpoint is looked at, even when the token is then withheld.
TEST(RenewalEndToEnd, OtelHeadersRenewBeforeWithholding) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, 1500));
  RunResult r = test::run_velmora(
      {"otel-headers"}, test::file_store_run(home, {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://localhost:4318"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err,
            "velmora: OTEL_EXPORTER_OTLP_ENDPOINT is http://localhost:4318, not the gateway; withholding the session "
            "token\n");
  EXPECT_EQ(gw.requests_to("/token").size(), 1u);
  EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()]["jwt"], gw.default_tokens()["access_token"]);
}

// Claude Code starts its helpers together: one refresh for all of them, under the lock.
TEST(RenewalEndToEnd, ParallelRunsOnADueSessionRenewItOnce) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, 300));
  // A slow answer keeps the first run inside the lock while the others arrive.
  FakeAnswer tokens = json_answer(Json{{"access_token", "new.jwt"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}});
  tokens.delay = 500ms;
  gw.answer("/token", tokens);

  test::expect_every_run_printed(test::token_runs_at_once(16, test::file_store_run(home)), "new.jwt\n");
  EXPECT_EQ(gw.requests_to("/token").size(), 1u);
  Json slot = test::read_credentials(home)["sessions"][gw.origin()];
  EXPECT_EQ(slot["jwt"], "new.jwt");
  EXPECT_EQ(slot["refresh_token"], "rt-2");
  EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});
}

}  // namespace
}  // namespace velmora
