/*
 * Runs the program's enroll command against a FakeGateway and compares stdout, stderr, exit
 * status, the requests the gateway logged and the settings file left on disk. The fixture ties a
 * temporary directory, a home inside it and one gateway together; a test puts credentials in that
 * home, runs the binary with options() and checks what came out. Expected texts are assembled at
 * run time, because the gateway's origin, the binary's command and the directory are known only
 * then. Table-driven tests that share one home must put back the files, answers or request log
 * that an earlier case changed before they run the next one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/json/json.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeAnswer;
using test::FakeGateway;

// Last line of the per-launch report. A run that already has --global must not print it, so the
// --global test spells out its report without it.
constexpr const char* k_hint = "  to make it every session's default: velmora enroll --global\n";
constexpr const char* k_telemetry = "  telemetry: exports to the gateway, signed by otelHeadersHelper\n";
// Expected for a 404 alone. A gateway that answers with an empty settings object gives "0 keys
// applied" instead, so the two cases stay distinguishable in the report.
constexpr const char* k_none_pushed = "  managed settings: none pushed by this gateway\n";
// Begins with a newline because it follows a report that already ends in one, which leaves a blank
// line between the two.
constexpr const char* k_policy_warning =
    "\nwarning: /etc/claude-code/managed-settings.json pins Claude Code's login to a gateway, and Claude Code "
    "refuses helper credentials while it exists. That is the private-network mode; remove the file to use this "
    "enrollment.\n";

// The count is of top-level members in the pushed settings, not of leaves: model, env with two
// variables and permissions make 3.
std::string keys_applied(int n) { return fmt::format("  managed settings: {} keys applied from the gateway\n", n); }

// `text` with every "@NAME@" of `values` filled in, so expected files read like the files.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Pairs are applied in order over the whole text, so a value that held the key of a later pair
  // would be expanded as well.
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    // The next search starts behind the inserted value, so a value containing its own key cannot
    // loop forever. With "@CMD@ token" and the value "/b/v", the match is at 0 and the search goes
    // on from 4.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Reduces the log to strings such as "GET /managed/settings", so one comparison covers the number,
// the order and the targets of the requests, and a mismatch prints readably.
std::vector<std::string> paths_of(const std::vector<test::LoggedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

// Everything a test needs is a member, and gtest builds a new fixture for each TEST_F, so sessions
// and logged requests do not leak between tests.
class EnrollEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, and that includes the test which supplies
    // a policy file of its own.
    if (test::machine_has_policy_file())
      GTEST_SKIP() << "this machine has /etc/claude-code/managed-settings.json, which adds a warning to every report";
  }

  // Sessions in the file, the program's home under the test's own directory.
  test::RunOptions options() const {
    // Reads m_home at the time of the call, so a test that moves the home must assign it before it
    // asks for options or paths.
    return test::run_options(m_dir.path(), {{"VELMORA_HOME", m_home}, {"VELMORA_STORAGE", "file"}});
  }

  std::string origin() const { return m_gateway.origin(); }
  // The target of an enrollment without --global. With --global this file must not appear.
  std::string own_path() const { return m_home + "/claude-settings.json"; }

  // A session for the gateway that is good for an hour, made the last one signed in to: enroll
  // needs neither a renewal nor a sign-in.
  std::string seed_fresh_session(const std::string& email = "alice@example.com") {
    // Kept in the fixture so a test can check that this very token was sent as the bearer. The
    // return value is what credentials.json is expected to hold.
    m_jwt = test::make_jwt_for_email(email);
    return test::seed_fresh_session(m_home, m_gateway, m_jwt);
  }

  // The per-launch report of an enrollment of this gateway.
  std::string per_launch_report(const std::string& identity, const std::string& quoted_path, const std::string& managed,
                                bool telemetry = false) const {
    // The caller passes the path as the report should show it, since a path with a space is
    // printed in quotes. The telemetry line, when present, goes between the managed settings line
    // and the hint.
    return fmt::format(
        "Claude Code can use {} as {}, one launch at a time:\n  claude --settings {}\n"
        "  apiKeyHelper: {} token\n{}{}{}",
        origin(), identity, quoted_path, m_command, managed, telemetry ? k_telemetry : "", k_hint);
  }

  // The own file after enrolling into an empty one with the default pushed settings.
  std::string default_written_file() const {
    // Compared byte for byte, so indentation, member order and the final newline all count. The
    // model is the one key the fake gateway pushes by default, which is why tests pair this text
    // with keys_applied(1).
    return fill(R"({
  "apiKeyHelper": "@CMD@ token",
  "model": "claude-sonnet-4-5",
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1"
  }
}
)",
                {{"CMD", m_command}, {"ORIGIN", origin()}});
  }

  // Must stay ahead of m_home: members are initialised in declaration order and m_home is built
  // from this directory.
  test::TempDir m_dir;
  std::string m_home = m_dir / "velmora";
  FakeGateway m_gateway;
  std::string m_command = test::binary_command();
  // Empty until seed_fresh_session has run.
  std::string m_jwt;
};

TEST_F(EnrollEndToEnd, FreshStoredSessionIsUsedWithoutSignIn) {
  const std::string credentials = seed_fresh_session();

  auto r = test::run_velmora({"enroll", origin()}, options());

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, per_launch_report("alice@example.com", own_path(), keys_applied(1)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(own_path()), default_written_file());
  // No discovery, device or token request: the stored session served.
  auto requests = m_gateway.requests();
  // Compared before the size is asserted, so a surplus request is shown by name. The ASSERT then
  // guards the index into the list.
  EXPECT_EQ(paths_of(requests), (std::vector<std::string>{"GET /managed/settings"}));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + m_jwt);
  // Using a stored session must leave the credentials file untouched, byte for byte.
  EXPECT_EQ(test::read_file(m_home + "/credentials.json"), credentials);
}

TEST_F(EnrollEndToEnd, EndedSessionWithoutRefreshTokenSignsInWithinEnroll) {
  uint64_t now = test::unix_now();
  Json sessions = Json::object();
  // Issued an hour ago and over for ten seconds. Without a refresh token there is nothing to renew
  // with, so no token request may come before the sign-in.
  sessions[origin()] = test::slot_in_file(test::session_record(
      test::make_jwt_for_email("old@example.com"), std::nullopt, m_gateway.url("/token"), now - 3600, now - 10));
  test::write_credentials(m_home, test::credentials_text(origin(), sessions));
  // A browser that records being started: --no-browser must not start it.
  test::RecordingBrowser browser(m_dir);
  auto opts = options();
  opts.env["BROWSER"] = browser.program();

  auto r = test::run_velmora({"enroll", origin(), "--no-browser"}, opts);

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("Sign in at {0}/activate?user_code=WDJB-MJHT\nConfirm code WDJB-MJHT\n"
                               "Signed in to {0} as user@example.com\n",
                               origin()) +
                       per_launch_report("user@example.com", own_path(), keys_applied(1)));
  EXPECT_EQ(r.status, 0);
  // It would have been started detached: give it the time it would need.
  EXPECT_FALSE(browser.recorded(std::chrono::milliseconds(500)));
  // The order matters: the settings request comes last because it needs the token that the sign-in
  // has just obtained.
  EXPECT_EQ(paths_of(m_gateway.requests()),
            (std::vector<std::string>{"GET /.well-known/oauth-authorization-server", "POST /device", "POST /token",
                                      "GET /managed/settings"}));
  // The settings were fetched with the new session, which is stored and current.
  Json stored = Json::parse(test::read_file(m_home + "/credentials.json"));
  EXPECT_EQ(stored["current"], origin());
  const Json& slot = stored["sessions"][origin()];
  EXPECT_EQ(slot["refresh_token"], "refresh-token-1");
  auto settings_requests = m_gateway.requests_to("/managed/settings");
  ASSERT_EQ(settings_requests.size(), 1u);
  // Taken from the stored slot rather than a fixed string, which proves that the token sent and
  // the token saved are the same.
  EXPECT_EQ(settings_requests[0].header("authorization"), "Bearer " + slot["jwt"].get<std::string>());
  EXPECT_EQ(test::read_file(own_path()), default_written_file());
}

// Whatever keeps the stored session from serving, enroll signs in anew and goes on.
TEST_F(EnrollEndToEnd, OtherUnusableSessionsSignInToo) {
  const uint64_t now = test::unix_now();
  // Ended like the session in the test above, but with a refresh token, so a renewal is worth
  // trying first.
  const Json ended_with_refresh = test::slot_in_file(test::session_record(
      test::make_jwt_for_email("old@example.com"), "refresh-old", m_gateway.url("/token"), now - 3600, now - 10));
  FakeAnswer refused = test::json_answer(Json{{"error", "invalid_grant"}}, 400);
  struct Case {
    std::string name;
    std::string credentials;
    std::vector<FakeAnswer> token_answers;  // empty: the default answer
    std::vector<std::string> requests;
  };
  const std::vector<std::string> sign_in = {"GET /.well-known/oauth-authorization-server", "POST /device",
                                            "POST /token", "GET /managed/settings"};
  // A refused renewal costs one more request: the expected list is POST /token followed by the
  // four of a full sign-in, five in all.
  std::vector<std::string> refresh_then_sign_in = {"POST /token"};
  refresh_then_sign_in.insert(refresh_then_sign_in.end(), sign_in.begin(), sign_in.end());
  // The second case is JSON cut off in the middle. In the third, the refresh token belongs to
  // another gateway and must not be sent to this one, so its list has no leading POST /token.
  const Case k_cases[] = {
      {"refresh refused",
       test::credentials_text(origin(), Json{{origin(), ended_with_refresh}}),
       {refused, test::json_answer(m_gateway.default_tokens())},
       refresh_then_sign_in},
      {"unreadable credentials file", "{\"sessions\": [", {}, sign_in},
      {"only another gateway stored",
       test::credentials_text("https://other.example.com", Json{{"https://other.example.com", ended_with_refresh}}),
       {},
       sign_in},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because the run before it stored a fresh session that would otherwise
    // serve and hide the case.
    test::write_credentials(m_home, c.credentials);
    // The first case leaves a two-answer sequence on /token; the reset brings back the default
    // answer for the cases after it.
    if (c.token_answers.empty())
      m_gateway.reset("/token");
    else
      m_gateway.answer_sequence("/token", c.token_answers);
    m_gateway.clear_requests();

    auto r = test::run_velmora({"enroll", origin(), "--no-browser"}, options());

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Sign in at {0}/activate?user_code=WDJB-MJHT\nConfirm code WDJB-MJHT\n"
                                 "Signed in to {0} as user@example.com\n",
                                 origin()) +
                         per_launch_report("user@example.com", own_path(), keys_applied(1)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(paths_of(m_gateway.requests()), c.requests);
    Json stored = Json::parse(test::read_file(m_home + "/credentials.json"));
    // In the last case this also shows that the current gateway moved from other.example.com to
    // the one just enrolled.
    EXPECT_EQ(stored["current"], origin());
    EXPECT_EQ(stored["sessions"][origin()]["refresh_token"], "refresh-token-1");
  }
}

TEST_F(EnrollEndToEnd, FirstEnrollmentWithoutGatewayIsAUsageError) {
  struct Case {
    std::string name;
    std::optional<std::string> credentials;  // nullopt: no file
  };
  // The last record runs until UINT32_MAX, so its age is no obstacle. It goes unused because the
  // file names no current gateway, and a stored session alone does not choose one.
  const Case k_cases[] = {
      {"no credentials file", std::nullopt},
      {"unreadable credentials file", "{\"sessions\": ["},
      {"sessions but no last login",
       test::credentials_text(
           std::nullopt, Json{{origin(), test::slot_in_file(test::session_record("a.b.c", "r", m_gateway.url("/token"),
                                                                                 1, UINT32_MAX))}})},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own for each case, so that "no credentials file" really starts without
    // one.
    test::TempDir dir;
    const std::string home = dir / "velmora";
    if (c.credentials) test::write_credentials(home, *c.credentials);
    // Even a gateway named in the environment is not taken for the first enrollment.
    auto opts = test::run_options(
        dir.path(), {{"VELMORA_HOME", home}, {"VELMORA_STORAGE", "file"}, {"ANTHROPIC_BASE_URL", origin()}});

    auto r = test::run_velmora({"enroll"}, opts);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: the first enrollment needs the gateway: velmora enroll <gateway-url>\n");
    // Usage errors exit with 2, whereas failures of the gateway or of the settings file exit with
    // 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(exists(home + "/claude-settings.json"));
    // The refused command neither creates nor repairs the credentials file: the cut-off JSON is
    // still there afterwards. A missing file is expected to read as an empty string.
    EXPECT_EQ(test::read_file(home + "/credentials.json"), c.credentials.value_or(""));
  }
  // Checked once after the loop, since the log is not cleared between cases and so covers all of
  // the runs.
  EXPECT_TRUE(m_gateway.requests().empty());
}

TEST_F(EnrollEndToEnd, WithoutAddressEnrollsTheLastLoginNotAnthropicBaseUrl) {
  FakeGateway other;
  auto login = test::run_velmora({"login", origin(), "--no-browser"}, options());
  ASSERT_EQ(login.status, 0) << login.err;
  // Drops the requests of the login, leaving those of enroll to be compared.
  m_gateway.clear_requests();
  auto opts = options();
  // Points at a second live gateway, so a wrong choice would show up as a logged request there and
  // not just as a connection error.
  opts.env["ANTHROPIC_BASE_URL"] = other.origin();

  auto r = test::run_velmora({"enroll"}, opts);

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, per_launch_report("user@example.com", own_path(), keys_applied(1)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(paths_of(m_gateway.requests()), (std::vector<std::string>{"GET /managed/settings"}));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(test::read_file(own_path()), default_written_file());
}

// Every answer of the gateway to "/managed/settings", with a settings file of the user's
// already in place: written over on success, left byte for byte as it was on failure.
TEST_F(EnrollEndToEnd, ManagedSettingsAnswers) {
  seed_fresh_session();
  const std::string users_file = "{\n  \"theme\": \"dark\"\n}\n";
  // The user's member stays first and the added ones follow. There is no model here, because the
  // answers that lead to this file push no keys.
  const std::string plain_written = R"({
  "theme": "dark",
  "apiKeyHelper": "@CMD@ token",
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1"
  }
}
)";
  // Sends the body exactly as given, which json_answer cannot do for cases such as "<html>" or an
  // empty body.
  auto raw = [](int status, std::string body) {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  };
  struct Case {
    std::string name;
    FakeAnswer answer;
    int status;
    std::string managed_line;  // success: the report's managed settings line
    std::string written;       // success: the file afterwards
    // May contain @ORIGIN@, which is filled in at the comparison.
    std::string error;         // failure: the text after "velmora: "
    std::string notes = "";    // success: the lines after the report
  };
  // The 404 case carries a model that must not reach the file: the status decides, not the body.
  // In the three-key case the note names env.HTTPS_PROXY, env.A and permissions.allow but not
  // model, so a pushed key is applied without necessarily being mentioned. A 200 answer needs an
  // object under "settings"; null, an array or a missing member is an error rather than "nothing
  // pushed".
  const Case k_cases[] = {
      {"404 pushes nothing", raw(404, R"({"settings":{"model":"ignored"}})"), 0, k_none_pushed, plain_written, ""},
      {"empty settings object", test::json_answer(Json{{"settings", Json::object()}}), 0, keys_applied(0),
       plain_written, ""},
      {"three keys, env counted once, other members ignored",
       raw(200, R"({"version":3,"settings":{"model":"opus","env":{"HTTPS_PROXY":"http://proxy:3128","A":"1"},)"
                R"("permissions":{"allow":["Bash"]}}})"),
       0, keys_applied(3), R"({
  "theme": "dark",
  "apiKeyHelper": "@CMD@ token",
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash"
    ]
  },
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
    "HTTPS_PROXY": "http://proxy:3128",
    "A": "1"
  }
}
)",
       "",
       "note: the gateway's settings also set env.HTTPS_PROXY, env.A, permissions.allow: each can make Claude "
       "Code run or load code, send its requests elsewhere, trust other certificates or do more without asking\n"},
      {"an array", raw(200, "[]"), 1, "", "", "@ORIGIN@/managed/settings: no settings object"},
      {"no settings member", raw(200, R"({"setting":{}})"), 1, "", "", "@ORIGIN@/managed/settings: no settings object"},
      {"settings null", raw(200, R"({"settings":null})"), 1, "", "", "@ORIGIN@/managed/settings: no settings object"},
      {"settings an array", raw(200, R"({"settings":[]})"), 1, "", "", "@ORIGIN@/managed/settings: no settings object"},
      {"not JSON", raw(200, "<html>"), 1, "", "", "@ORIGIN@/managed/settings: error decoding response body"},
      {"500", raw(500, R"({"settings":{}})"), 1, "", "", "@ORIGIN@/managed/settings: HTTP 500"},
      {"401", raw(401, ""), 1, "", "", "@ORIGIN@ rejected the session token"},
      {"403", raw(403, ""), 1, "", "", "@ORIGIN@ rejected the session token"},
  };
  const std::vector<std::pair<std::string, std::string>> values = {{"CMD", m_command}, {"ORIGIN", origin()}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting point, since a successful case has rewritten the file.
    test::write_file(own_path(), users_file);
    m_gateway.answer("/managed/settings", c.answer);

    auto r = test::run_velmora({"enroll", origin()}, options());

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, per_launch_report("alice@example.com", own_path(), c.managed_line) + c.notes);
      EXPECT_EQ(test::read_file(own_path()), fill(c.written, values));
    } else {
      EXPECT_EQ(r.err, "velmora: " + fill(c.error, values) + "\n");
      // The settings are fetched and checked before the file is written, so a bad answer cannot
      // leave it half changed.
      EXPECT_EQ(test::read_file(own_path()), users_file);
    }
  }
}

// --global edits Claude Code's settings.json, keeps the user's members, names the path as it
// is and gives no --global hint.
TEST_F(EnrollEndToEnd, GlobalWritesClaudeCodeSettings) {
  seed_fresh_session();
  struct Case {
    std::string name;
    std::string config_dir;  // CLAUDE_CONFIG_DIR
    std::string settings_path;
    // With nullopt not even the parent directory is made, so enroll has to create both.
    std::optional<std::string> before;
    std::string written;
  };
  // The user's HTTPS_PROXY stays ahead of the two added variables and the empty permissions object
  // survives. env is written last although it was the second member before, and the comparison
  // depends on that order.
  const Case k_cases[] = {
      {"CLAUDE_CONFIG_DIR with a space, user's settings kept", m_dir / "claude config",
       m_dir / "claude config/settings.json",
       "{\"theme\": \"dark\", \"env\": {\"HTTPS_PROXY\": \"http://proxy:3128\"}, \"permissions\": {}}", R"({
  "theme": "dark",
  "apiKeyHelper": "@CMD@ token",
  "permissions": {},
  "model": "claude-sonnet-4-5",
  "env": {
    "HTTPS_PROXY": "http://proxy:3128",
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1"
  }
}
)"},
      {"empty CLAUDE_CONFIG_DIR means HOME/.claude, made afresh", "", m_dir / ".claude/settings.json", std::nullopt,
       R"({
  "apiKeyHelper": "@CMD@ token",
  "model": "claude-sonnet-4-5",
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1"
  }
}
)"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      std::filesystem::create_directories(std::filesystem::path(c.settings_path).parent_path());
      test::write_file(c.settings_path, *c.before);
    }
    auto opts = options();
    // Set even when the value is empty, because a variable that is set but empty is what the
    // second case tests.
    opts.env["CLAUDE_CONFIG_DIR"] = c.config_dir;

    auto r = test::run_velmora({"enroll", origin(), "--global"}, opts);

    EXPECT_EQ(r.out, "");
    // The path with a space appears here without quotes, unlike in the per-launch report, where it
    // is part of a command to be typed.
    EXPECT_EQ(r.err, fmt::format("Claude Code is enrolled with {} as alice@example.com; every session on this "
                                 "machine now uses it\n  settings: {}\n  apiKeyHelper: {} token\n{}",
                                 origin(), c.settings_path, m_command, keys_applied(1)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(c.settings_path), fill(c.written, {{"CMD", m_command}, {"ORIGIN", origin()}}));
    EXPECT_FALSE(exists(own_path()));
  }
}

TEST_F(EnrollEndToEnd, HomeWithSpaceIsQuotedInPerLaunchReport) {
  // Assigned before seeding, so the credentials, the options and own_path() all use the new home.
  m_home = m_dir / "my velmora";
  seed_fresh_session();

  auto r = test::run_velmora({"enroll", origin()}, options());

  EXPECT_EQ(r.out, "");
  // The quotes enclose the whole path, not just the part with the space, so the printed command
  // can be pasted into a shell.
  EXPECT_EQ(r.err, per_launch_report("alice@example.com", "'" + m_dir.path() + "/my velmora/claude-settings.json'",
                                     keys_applied(1)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(m_home + "/claude-settings.json"), default_written_file());
}

// otelHeadersHelper follows the OTLP endpoint in the written env; the report's telemetry line
// follows otelHeadersHelper in the written file, whoever put it there.
TEST_F(EnrollEndToEnd, TelemetryLineFollowsOtelHeadersHelper) {
  seed_fresh_session();
  struct Case {
    std::string name;
    std::string before;
    std::string endpoint;
    // Whether the report has a telemetry line at all. It is true for the user's own helper too,
    // even though the endpoint lies elsewhere.
    bool telemetry;
    std::string written;
    std::string telemetry_line = k_telemetry;  // when `telemetry`
    std::string notes = "";                    // the lines after the report
  };
  const std::string elsewhere_note =
      "note: the gateway's settings also set env.OTEL_EXPORTER_OTLP_ENDPOINT: each can make Claude Code run or "
      "load code, send its requests elsewhere, trust other certificates or do more without asking\n";
  // An endpoint under the gateway's origin adds the helper. For one elsewhere, the existing value
  // decides: "/old/velmora otel-headers" counts as the program's own despite its different path
  // and is removed, while "/opt/sign-otlp" is the user's and stays, with a note.
  const Case k_cases[] = {
      {"pushed endpoint names the gateway", "{}", "@ORIGIN@/v1/otlp", true, R"({
  "apiKeyHelper": "@CMD@ token",
  "otelHeadersHelper": "@CMD@ otel-headers",
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "@ORIGIN@/v1/otlp"
  }
}
)"},
      {"endpoint elsewhere removes an earlier own helper", R"({"otelHeadersHelper": "/old/velmora otel-headers"})",
       "https://collector.example.com", false, R"({
  "apiKeyHelper": "@CMD@ token",
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "https://collector.example.com"
  }
}
)",
       k_telemetry, elsewhere_note},
      {"endpoint elsewhere keeps the user's own helper", R"({"otelHeadersHelper": "/opt/sign-otlp"})",
       "https://collector.example.com", true, R"({
  "otelHeadersHelper": "/opt/sign-otlp",
  "apiKeyHelper": "@CMD@ token",
  "env": {
    "ANTHROPIC_BASE_URL": "@ORIGIN@",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "https://collector.example.com"
  }
}
)",
       // The report tells what the file holds: the user's helper, not velmora's.
       "  telemetry: signed by otelHeadersHelper /opt/sign-otlp\n",
       "note: the settings keep otelHeadersHelper as /opt/sign-otlp: Claude Code will run it, not velmora\n" +
           elsewhere_note},
  };
  const std::vector<std::pair<std::string, std::string>> values = {{"CMD", m_command}, {"ORIGIN", origin()}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::write_file(own_path(), c.before);
    // The endpoint is filled in before it is pushed, so the gateway sends its real origin and not
    // the placeholder.
    m_gateway.answer(
        "/managed/settings",
        test::json_answer(
            Json{{"settings", Json{{"env", Json{{"OTEL_EXPORTER_OTLP_ENDPOINT", fill(c.endpoint, values)}}}}}}));

    auto r = test::run_velmora({"enroll", origin()}, options());

    EXPECT_EQ(r.out, "");
    std::string report = per_launch_report("alice@example.com", own_path(), keys_applied(1), c.telemetry);
    // per_launch_report knows just the standard telemetry line, so a case with another wording has
    // it swapped in afterwards.
    if (c.telemetry) report = test::replaced(report, k_telemetry, c.telemetry_line);
    EXPECT_EQ(r.err, report + c.notes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(own_path()), fill(c.written, values));
  }
}

// Failures of the address and of the target file end the command before any report and leave
// the file as it was.
TEST_F(EnrollEndToEnd, FailuresEndBeforeTheReport) {
  seed_fresh_session();
  struct Case {
    std::string name;
    std::string address;
    // Runs inside the loop, after the previous case's target is gone, and not while the table is
    // being built.
    std::function<void()> prepare;
    std::string error;
    std::vector<std::string> requests;
  };
  // The request lists show where each run stops. A plain http address is refused before anything
  // is sent, while the two file problems come to light after the settings were fetched. Error 21
  // is EISDIR on Linux.
  const Case k_cases[] = {
      {"rejected address",
       "http://gw.example.com",
       [&] { test::write_file(own_path(), "{}"); },
       "http://gw.example.com: plain http is only allowed for localhost",
       {}},
      {"settings not an object",
       origin(),
       [&] { test::write_file(own_path(), "[1]"); },
       own_path() + ": expected a JSON object",
       {"GET /managed/settings"}},
      {"settings path a directory",
       origin(),
       [&] { std::filesystem::create_directory(own_path()); },
       own_path() + ": Is a directory (os error 21)",
       {"GET /managed/settings"}},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // remove_all because the target may be a file or a directory. A leftover would make the next
    // prepare start from the wrong state.
    std::filesystem::remove_all(own_path());
    c.prepare();
    const std::string before = test::read_file(own_path());
    m_gateway.clear_requests();

    auto r = test::run_velmora({"enroll", c.address}, options());

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(paths_of(m_gateway.requests()), c.requests);
    EXPECT_EQ(test::read_file(own_path()), before);
  }
}

TEST_F(EnrollEndToEnd, MachinePolicyWarnsAfterWriting) {
  // Skips with the reason the helper gives when a policy file cannot be provided on this machine.
  if (auto why = test::machine_policy_unavailable()) GTEST_SKIP() << *why;
  seed_fresh_session();

  auto r = test::run_velmora_with_machine_policy({"enroll", origin()}, options());

  EXPECT_EQ(r.out, "");
  // The warning comes after the complete report and changes nothing else: the settings are written
  // as usual and the exit status stays 0.
  EXPECT_EQ(r.err, per_launch_report("alice@example.com", own_path(), keys_applied(1)) + k_policy_warning);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(own_path()), default_written_file());
}

}  // namespace
}  // namespace velmora
