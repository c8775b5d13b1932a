// VELMORA_LOG=debug through every command path: each trace shows the requests and the renewal
// decision, and no secret of the gateway's reaches the trace, standard output (beyond the token
// or header asked for) or any file but the session store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::text_answer;

// Runs the velmora binary with debug tracing on against a local scripted gateway, then compares
// its trace with the requests that gateway logged. The fixtures make recognizable codes and
// tokens, script_secrets puts them into the gateway's answers, and check_run searches standard
// error, standard output and the files under the home for them. In the table test each case gets a
// new gateway and home, while the steps inside a case share both, so login has to come before the
// commands that use its session. The other tests check the numbers in a renewal decision, the
// calls to a private keyring, and values of VELMORA_LOG other than debug.
constexpr const char* k_prefix = "velmora[debug]: ";
// Each value has its kind and the start of the word SECRET in its first six characters, so a text
// cut to "dc-SEC" or "rt-SEC" is still recognized and is unlikely to occur in ordinary output.
constexpr const char* k_device_code = "dc-SECRET-7Qx9Lm2Pz";
constexpr const char* k_login_refresh = "rt-SECRET-K3v8Wn5Ys";
constexpr const char* k_renewed_refresh = "rt-SECRET-renewed-P0q";
constexpr const char* k_seeded_refresh = "rt-SECRET-seeded-Hh4";

// Only jti differs between the three tokens, so a test can tell from the printed text which
// session a command used.
std::string jwt_for(const std::string& id) {
  return test::make_jwt(Json{{"email", "user@example.com"}, {"sub", "user-1"}, {"jti", id}});
}

// Built once and kept to the end of the program, so the gateway and the checks use the same
// string, and forbidden_texts may take its address.
const std::string& login_jwt() {
  static const std::string jwt = jwt_for("at-SECRET-login");
  return jwt;
}
const std::string& renewed_jwt() {
  static const std::string jwt = jwt_for("at-SECRET-renewed");
  return jwt;
}
const std::string& seeded_jwt() {
  static const std::string jwt = jwt_for("at-SECRET-seeded");
  return jwt;
}

// Every text that must not leak, and its prefixes that would be a leak too: the opening of each
// code and token, and each part of each token (the common token header included).
std::vector<std::string> forbidden_texts() {
  std::vector<std::string> out;
  for (const char* code : {k_device_code, k_login_refresh, k_renewed_refresh, k_seeded_refresh}) {
    out.emplace_back(code);
    // The three refresh tokens all shorten to "rt-SEC", so the list holds that text three times;
    // this only repeats a search.
    out.emplace_back(std::string(code).substr(0, 6));
  }
  for (const std::string* jwt : {&login_jwt(), &renewed_jwt(), &seeded_jwt()}) {
    out.push_back(*jwt);
    std::istringstream parts(*jwt);
    // Splits at the dots and keeps up to eight characters of each part. An empty part before a dot
    // would add an empty string, which find() locates in every text, so the tokens need a header
    // and payload that hold something.
    for (std::string part; std::getline(parts, part, '.');) out.push_back(part.substr(0, 8));
  }
  // Catches a traced Authorization header even when the token after the scheme is masked.
  out.emplace_back("Bearer");
  return out;
}

// A gateway whose codes and tokens are the secrets above.
void script_secrets(FakeGateway& gw) {
  // Starts from the gateway's default answer and changes one field, so the rest of the device
  // login works as usual.
  Json device = gw.default_device_authorization();
  device["device_code"] = k_device_code;
  gw.answer("/device", json_answer(device));
  // One hour of lifetime keeps the new session fresh for the later steps of the login case. Cases
  // that need another token answer set it afterwards, in prepare.
  gw.answer("/token", json_answer(Json{{"access_token", login_jwt()},
                                       {"token_type", "Bearer"},
                                       {"refresh_token", k_login_refresh},
                                       {"expires_in", 3600}}));
}

FakeAnswer renewal_answer() {
  return json_answer(Json{{"access_token", renewed_jwt()}, {"refresh_token", k_renewed_refresh}, {"expires_in", 3600}});
}

// The lines of `text` that begin with the trace prefix.
std::vector<std::string> trace_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  // Drops lines without the prefix and cuts it from the rest: "velmora[debug]: http GET ..."
  // becomes "http GET ...". The callers match against this shortened form.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(k_prefix)) out.push_back(line.substr(std::string(k_prefix).size()));
  return out;
}

// Checked both ways: expected needs at least one renewal line, and none fails if there is one.
enum class Decision { expected, none };

// Checks one traced run: the leak rules, one request line per request the gateway received,
// and the renewal decision where the command asks for a fresh session.
void check_run(const std::string& name, const RunResult& r, const std::string& home, const std::string& store_file,
               const std::vector<test::LoggedRequest>& requests, Decision decision, const std::string& asked_output) {
  SCOPED_TRACE(name);
  for (const auto& secret : forbidden_texts()) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "standard error holds " << secret << ":\n" << r.err;
    // The exemption needs an exact match. A token printed with anything beside it is searched like
    // other output, and standard error has no exemption even when the command was asked for the
    // token.
    if (r.out != asked_output) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "standard output holds " << secret;
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    // Skips the session store alone, by its path. Lock files, settings and whatever else the run
    // left under the directory are searched.
    if (!entry.is_regular_file() || entry.path() == store_file) continue;
    std::string content = test::read_file(entry.path());
    for (const auto& secret : forbidden_texts())
      EXPECT_EQ(content.find(secret), std::string::npos) << entry.path() << " holds " << secret;
  }

  auto lines = trace_lines(r.err);
  // Has to stop here when there is no trace, because front() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_TRUE(lines.front().starts_with("velmora 0.3.0: ")) << lines.front();
  // Counts by method and path, so repeats matter: two polls logged as "POST /token" need two
  // traced lines. Comparing whole maps finds requests missing from the trace as well as traced
  // requests that did not arrive.
  std::map<std::string, int> wanted, traced;
  for (const auto& req : requests) ++wanted[req.method + " " + req.path];
  for (const auto& line : lines) {
    if (!line.starts_with("http ")) continue;
    // "http POST http://127.0.0.1:N/token (direct, trusting …): HTTP 200, 123 bytes in 1 ms"
    auto method_end = line.find(' ', 5);
    auto url_end = line.find(" (", method_end);
    ASSERT_NE(url_end, std::string::npos) << line;
    std::string url = line.substr(method_end + 1, url_end - method_end - 1);
    // Looks beyond "://" so that the first slash found is the path's, here "/token". An address
    // without a path would make substr throw.
    auto path_start = url.find('/', url.find("://") + 3);
    ++traced[line.substr(5, method_end - 5) + " " + url.substr(path_start)];
    EXPECT_NE(line.find(" ms"), std::string::npos) << line;
    EXPECT_NE(line.find("trusting "), std::string::npos) << line;
  }
  EXPECT_EQ(traced, wanted) << r.err;
  bool has_decision = false;
  for (const auto& line : lines) has_decision = has_decision || line.starts_with("renewal (");
  EXPECT_EQ(has_decision, decision == Decision::expected) << r.err;
  // A trace read on a pipe keeps its lines as they were: no wall-clock times, and none of the
  // support details that a file or a terminal gets.
  for (const auto& line : lines) {
    // Seconds since the epoch, as in the renewal line, pass; only a written date followed by T and
    // an hour is refused.
    EXPECT_FALSE(std::regex_search(line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:"))) << line;
    EXPECT_FALSE(line.starts_with("device authorization:")) << line;
  }
}

// One run of the binary within a case, with the exit status, decision and output it must give.
struct Step {
  const char* name;
  // An empty second argument stands for the gateway's origin, which is not known until the case's
  // gateway exists.
  std::vector<std::string> args;
  int status;
  Decision decision;
  std::string asked_output;  // the token line or header object, when the command prints one
};

TEST(TraceEndToEnd, EveryCommandPathIsTracedWithoutSecrets) {
  const std::string jwt = login_jwt();
  struct Case {
    const char* name;
    // Scripts the gateway and seeds the home before the steps run.
    std::function<void(FakeGateway&, const TempDir&)> prepare;
    std::vector<Step> steps;
  };
  // Seeds a session of 3600 seconds with `left` of them remaining, instead of waiting for one to
  // age.
  auto seed_session = [](FakeGateway& gw, const TempDir& home, int64_t left) {
    test::seed_file_session(home, gw.origin(),
                            test::session_ending_in(seeded_jwt(), k_seeded_refresh, gw.url("/token"), 3600, left));
  };
  // Makes the first poll pending and the second final, so a login failure is also traced across a
  // repeated request to /token.
  auto pending_then = [](FakeGateway& gw, FakeAnswer last) {
    gw.answer_sequence("/token", {json_answer(Json{{"error", "authorization_pending"}}, 400), std::move(last)});
  };
  const std::string seeded_output = seeded_jwt() + "\n";
  const Case k_cases[] = {
      {"login, then every command on the session",
       [](FakeGateway&, const TempDir&) {},
       {{"login", {"login", "", "--no-browser"}, 0, Decision::none, ""},
        {"token, fresh", {"token"}, 0, Decision::expected, jwt + "\n"},
        {"otel-headers", {"otel-headers"}, 0, Decision::expected, "{\"Authorization\":\"Bearer " + jwt + "\"}\n"},
        {"models", {"models"}, 0, Decision::expected, ""},
        {"enroll", {"enroll"}, 0, Decision::expected, ""},
        {"status", {"status"}, 0, Decision::none, ""},
        {"logout", {"logout"}, 0, Decision::none, ""}}},
      {"token, due: renewed",
       [&](FakeGateway& gw, const TempDir& home) {
         // With 300 seconds left of 3600 the session is due: the threshold is the smaller of 1800
         // and 900, and 300 is below it.
         seed_session(gw, home, 300);
         gw.answer("/token", renewal_answer());
       },
       {{"token", {"token"}, 0, Decision::expected, renewed_jwt() + "\n"}}},
      {"token, due: renewal refused",
       [&](FakeGateway& gw, const TempDir& home) {
         seed_session(gw, home, 300);
         // A refusal of the refresh token ends the command with status 1 and no token line,
         // although the seeded token has 300 seconds left.
         gw.answer("/token", json_answer(Json{{"error", "invalid_grant"}, {"error_description", "revoked"}}, 400));
       },
       {{"token", {"token"}, 1, Decision::expected, ""}}},
      {"token, due: gateway down, the current token still works",
       [&](FakeGateway& gw, const TempDir& home) {
         seed_session(gw, home, 300);
         // An outage says nothing about the session, so the command still prints the seeded token
         // and exits with 0. The HTML body also passes through the traced path.
         gw.answer("/token", text_answer(503, "<html>maintenance</html>", "text/html"));
       },
       {{"token", {"token"}, 0, Decision::expected, seeded_output}}},
      {"enroll without a session signs in first",
       [](FakeGateway&, const TempDir&) {},
       // No session, so nothing to decide on.
       {{"enroll", {"enroll", "", "--no-browser"}, 0, Decision::none, ""}}},
      {"login denied",
       [&](FakeGateway& gw, const TempDir&) {
         pending_then(gw, json_answer(Json{{"error", "access_denied"}}, 400));
       },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
      {"login expired",
       [&](FakeGateway& gw, const TempDir&) {
         pending_then(gw, json_answer(Json{{"error", "expired_token"}}, 400));
       },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
      {"login, other OAuth error",
       [&](FakeGateway& gw, const TempDir&) {
         pending_then(gw, json_answer(Json{{"error", "invalid_grant"}}, 400));
       },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
      {"login, token answer not JSON",
       [&](FakeGateway& gw, const TempDir&) { pending_then(gw, text_answer(500, "<html>oops</html>", "text/html")); },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
      {"login, token answer without a token",
       [&](FakeGateway& gw, const TempDir&) {
         // The refresh token arrives in an answer that cannot be used for lack of an access token,
         // so an error that quoted the body would leak it.
         pending_then(gw, json_answer(Json{{"refresh_token", k_login_refresh}, {"expires_in", 3600}}));
       },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
      {"login, device authorization refused",
       [](FakeGateway& gw, const TempDir&) { gw.answer("/device", text_answer(500, "no", "text/html")); },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
      {"login, not a gateway",
       [](FakeGateway& gw, const TempDir&) {
         gw.answer("/.well-known/oauth-authorization-server", text_answer(404, "not here", "text/html"));
       },
       {{"login", {"login", "", "--no-browser"}, 1, Decision::none, ""}}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    script_secrets(gw);
    TempDir home;
    // Runs after script_secrets so that a case can replace the answers set there.
    c.prepare(gw, home);
    RunOptions options = test::file_store_run(home, {{"VELMORA_LOG", "debug"}});
    for (const Step& step : c.steps) {
      std::vector<std::string> args = step.args;
      // The size is tested first because commands such as status have one argument.
      if (args.size() > 1 && args[1].empty()) args[1] = gw.origin();
      // Leaves only this run's requests for check_run; otherwise the requests of login would count
      // as missing from the trace of the next step.
      gw.clear_requests();
      RunResult r = test::run_velmora(args, options);
      EXPECT_EQ(r.status, step.status) << step.name << "\n" << r.err;
      if (!step.asked_output.empty()) {
        EXPECT_EQ(r.out, step.asked_output) << step.name;
      }
      check_run(step.name, r, home.path(), test::credentials_path(home), gw.requests(), step.decision,
                step.asked_output);
    }
  }
}

TEST(TraceEndToEnd, RenewalDecisionNamesItsNumbers) {
  FakeGateway gw;
  TempDir home;
  // Read before seeding and running, which is why the comparisons below allow two seconds.
  const uint64_t now = test::unix_now();
  test::seed_file_session(home, gw.origin(),
                          test::session_ending_in(seeded_jwt(), k_seeded_refresh, gw.url("/token"), 3600, 3000));
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home, {{"VELMORA_LOG", "debug"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  bool found = false;
  for (const auto& line : trace_lines(r.err)) {
    if (!line.starts_with("renewal (quick look): expires_at ")) continue;
    found = true;
    uint64_t expires_at = 0, seen_now = 0, threshold = 0;
    // sscanf counts the three numbers but does not report a mismatch after the last one, so the
    // ending "not due" needs its own check below.
    ASSERT_EQ(std::sscanf(line.c_str(), "renewal (quick look): expires_at %lu, now %lu, threshold %lu s: not due",
                          &expires_at, &seen_now, &threshold),
              3)
        << line;
    EXPECT_TRUE(line.ends_with(": not due")) << line;
    EXPECT_NEAR(static_cast<double>(expires_at), static_cast<double>(now + 3000), 2);
    EXPECT_NEAR(static_cast<double>(seen_now), static_cast<double>(now), 2);
    // The smaller of half the lifetime and the 900-second margin of `token`.
    EXPECT_EQ(threshold, 900u);
  }
  // Without this the test would pass when no line matched and the loop checked nothing.
  EXPECT_TRUE(found) << r.err;
  auto lines = trace_lines(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "gateway " + gw.origin() + " (current: the last one signed in to)"),
            lines.end())
      << r.err;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "slot for " + gw.origin() + ": in the file"), lines.end()) << r.err;
}

TEST(TraceEndToEnd, SecureStoreCallsAreTracedWithoutSecrets) {
  test::PrivateKeyring keyring;
  // A keyring that did not start fails the test instead of skipping it, so the secure store path
  // cannot go untested unnoticed.
  ASSERT_FALSE(keyring.address().empty()) << "dbus-daemon and gnome-keyring-daemon are needed here";
  FakeGateway gw;
  script_secrets(gw);
  TempDir dir;
  // The home is a subdirectory, and check_run gets the directory above it, so files written beside
  // the home are searched too.
  const std::string home = dir / "velmora";
  RunOptions options = test::run_options(
      dir.path(), {{"VELMORA_HOME", home}, {"VELMORA_LOG", "debug"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});

  RunResult login = test::run_velmora({"login", gw.origin(), "--no-browser"}, options);
  ASSERT_EQ(login.status, 0) << login.err;
  check_run("login", login, dir.path(), home + "/credentials.json", gw.requests(), Decision::none, "");
  // Compares only the start, since these lines end in timings or other details that vary.
  auto has_line = [](const RunResult& r, const std::string& start) {
    for (const auto& line : trace_lines(r.err))
      if (line.starts_with(start)) return true;
    return false;
  };
  EXPECT_TRUE(has_line(login, "secure store write for " + gw.origin() + ": ok in ")) << login.err;
  EXPECT_TRUE(has_line(login, "library libsecret")) << login.err;

  // Due: ten minutes left of an hour.
  const uint64_t now = test::unix_now();
  // Puts a session that is due under the service and username the program looks up: it began 3000
  // seconds ago and ends in 600, which is below the threshold of 900.
  ASSERT_EQ(
      test::secret_tool(
          keyring.address(),
          {"store", "--label=seeded", "service", test::keyring_service(home), "username", gw.origin()},
          write_compact(test::session_record(seeded_jwt(), k_seeded_refresh, gw.url("/token"), now - 3000, now + 600)))
          .status,
      0);
  gw.answer("/token", renewal_answer());
  gw.clear_requests();
  RunResult token = test::run_velmora({"token"}, options);
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, renewed_jwt() + "\n");
  check_run("token", token, dir.path(), home + "/credentials.json", gw.requests(), Decision::expected,
            renewed_jwt() + "\n");
  // A renewal has to read the old session, take the lock and write the new session back; each
  // leaves its own line.
  EXPECT_TRUE(has_line(token, "secure store read for " + gw.origin() + ": ok in ")) << token.err;
  EXPECT_TRUE(has_line(token, "secure store write for " + gw.origin() + ": ok in ")) << token.err;
  EXPECT_TRUE(has_line(token, "credentials.lock: taken after ")) << token.err;

  gw.clear_requests();
  RunResult logout = test::run_velmora({"logout"}, options);
  ASSERT_EQ(logout.status, 0) << logout.err;
  check_run("logout", logout, dir.path(), home + "/credentials.json", gw.requests(), Decision::none, "");
  EXPECT_TRUE(has_line(logout, "secure store delete for " + gw.origin() + ": ok in ")) << logout.err;
}

TEST(TraceEndToEnd, OtherValuesAndNoneChangeNothing) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(),
                          test::session_ending_in(seeded_jwt(), k_seeded_refresh, gw.url("/token"), 3600, 3000));
  // Only the exact text "debug" turns the trace on: an empty value, another level, capitals and a
  // trailing space do not.
  for (const char* value : {"", "info", "DEBUG", "debug ", "trace"}) {
    SCOPED_TRACE(value);
    RunResult r = test::run_velmora({"models"}, test::file_store_run(home, {{"VELMORA_LOG", value}}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Complete silence is required, so an unknown value must not cause a warning either.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "claude-sonnet-4-5                        Claude Sonnet 4.5\nclaude-haiku-4-5\n");
  }
}

}  // namespace
}  // namespace velmora
