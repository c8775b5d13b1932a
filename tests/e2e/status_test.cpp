/*
 * Runs the velmora binary's status command against homes prepared on disk and compares the whole
 * of its standard output, its standard error and its exit status. A test seeds credentials,
 * settings files or keyring entries, runs the program with VELMORA_HOME pointing at the fixture's
 * temporary home, then builds the expected report from the fixture's section helpers. The report
 * has a fixed order: sessions, the per-launch settings, the Claude Code settings, and a machine
 * policy line when there is one. Expiry times are relative to the clock, so seeding must come
 * right before the run and expected lines must allow for the seconds in between.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/json/json.hpp"
#include "lib/store/credentials.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

constexpr const char* k_gw = "https://gw.example.com";
// Serves two sections: the sessions list when there are no credentials, and the per-launch section
// when the home's own settings file gives no usable pointer.
constexpr const char* k_none = "  none \u2014 run: velmora enroll <gateway-url>\n";
constexpr const char* k_not_enrolled =
    "  not enrolled \u2014 each session keeps its own login; enroll --global changes that\n";

// Whether `out` is one of the reports `expected(d)` gives for the seconds d that may have
// passed between seeding at `seeded_at` and the end of the run: a session line shows the time
// left as the program saw it, which the test cannot fix to one second.
::testing::AssertionResult is_report_of_some_second(const std::string& out, uint64_t seeded_at,
                                                    const std::function<std::string(uint64_t)>& expected) {
  // The clock is read after the run, so the program's own reading lies between seeded_at and now.
  // seeded_at must not be in the future: the subtraction is unsigned and would wrap to a huge loop
  // bound.
  uint64_t elapsed = test::unix_now() - seeded_at;
  for (uint64_t d = 0; d <= elapsed; ++d)
    if (out == expected(d)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << out << "\nwanted (0 seconds after seeding):\n" << expected(0);
}

// Gives each test a fresh temporary directory with the home inside it, and builds the parts of the
// report that most expectations share. The helpers read m_home when called, so a test may change
// it first and paths, options and expected text all follow.
class StatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Without it, the exact comparisons would
    // fail on such a machine because of the extra line.
    if (test::machine_has_policy_file())
      GTEST_SKIP() << "this machine has /etc/claude-code/managed-settings.json, which adds a line to every report";
  }

  test::RunOptions options() const { return test::run_options(m_dir.path(), {{"VELMORA_HOME", m_home}}); }

  std::string own_path() const { return m_home + "/claude-settings.json"; }
  std::string claude_path() const { return m_dir / ".claude/settings.json"; }

  std::string sessions_header() const { return fmt::format("sessions: {}/credentials.json\n", m_home); }
  // The two settings sections when neither file points anywhere.
  std::string no_pointer_sections() const {
    // Both constants end in a newline, so the result can be followed directly by the policy line
    // or by nothing.
    return fmt::format("per launch: {}\n{}claude code: {}\n{}", own_path(), k_none, claude_path(), k_not_enrolled);
  }

  void seed(const std::optional<std::string>& current, const Json& sessions) {
    test::write_credentials(m_home, test::credentials_text(current, sessions));
  }

  // A session whose token is kept in the credentials file itself. Passing nullopt as refresh gives
  // one that cannot renew itself. expires_at must be at least 7200, since the earlier time is
  // found by unsigned subtraction.
  static Json file_session(const std::string& email, uint64_t expires_at,
                           const std::optional<std::string>& refresh = "refresh-1") {
    return test::slot_in_file(test::session_record(test::make_jwt_for_email(email), refresh,
                                                   "https://gw.example.com/token", expires_at - 7200, expires_at));
  }

  // Must stay declared before m_home, whose initializer uses it: members are initialized in
  // declaration order.
  test::TempDir m_dir;
  std::string m_home = m_dir / "velmora";
};

TEST_F(StatusEndToEnd, NoCredentialsFile) {
  auto r = test::run_velmora({"status"}, options());

  EXPECT_EQ(r.out, sessions_header() + k_none + no_pointer_sections());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Reading the status must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(m_home + "/credentials.json"));
}

// Listed in byte order of the origin (plain http first), " (current)" on the last login only.
TEST_F(StatusEndToEnd, TwoGatewaysInOriginOrderWithCurrent) {
  const uint64_t now = test::unix_now();
  // The file lists them the other way round; a hand-edited file may.
  Json sessions = Json::object();
  sessions[k_gw] = file_session("alice@example.com", now + 7230);
  sessions["http://127.0.0.1:8080"] = file_session("bob@example.com", now + 7230, std::nullopt);
  seed(k_gw, sessions);

  auto r = test::run_velmora({"status"}, options());

  // 7230 seconds show as 2h 0m for the first half minute.
  EXPECT_EQ(r.out, sessions_header() +
                       "  http://127.0.0.1:8080\n"
                       "    bob@example.com, ends in 2h 0m, no refresh token, in this file\n"
                       "  https://gw.example.com (current)\n"
                       "    alice@example.com, ends in 2h 0m, renews itself, in this file\n" +
                       no_pointer_sections());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(StatusEndToEnd, SessionLineFields) {
  // One row per form of the session line. The identity is the email, else the sub claim, else
  // "unknown identity"; the time left is in seconds, in hours and minutes, or "ended".
  struct Case {
    std::string name;
    std::string jwt;
    std::optional<std::string> refresh;
    // Signed, so that a row can describe a session that has already ended.
    int64_t expires_in;  // from the time of seeding
    // The line for a run d seconds after seeding.
    std::function<std::string(uint64_t)> line;
  };
  // Rows near a change of wording compute their text from d: with 7200 seconds left, d = 0 gives
  // "2h 0m", while d = 1 leaves 7199 seconds, which is 119 whole minutes, "1h 59m". Rows with 7230
  // seconds have 30 to spare and use fixed text. Exactly 0 seconds left already counts as ended.
  const Case k_cases[] = {
      {"ends in 30s", test::make_jwt_for_email("a@example.com"), "r", 30,
       [](uint64_t d) { return fmt::format("a@example.com, ends in {}s, renews itself", 30 - d); }},
      {"ends in 2h 0m", test::make_jwt_for_email("a@example.com"), "r", 7200,
       [](uint64_t d) { return fmt::format("a@example.com, ends in {}, renews itself", d == 0 ? "2h 0m" : "1h 59m"); }},
      {"ends now", test::make_jwt_for_email("a@example.com"), "r", 0,
       [](uint64_t) { return std::string("a@example.com, ended, renews itself"); }},
      {"ended an hour ago", test::make_jwt_for_email("a@example.com"), "r", -3600,
       [](uint64_t) { return std::string("a@example.com, ended, renews itself"); }},
      {"no refresh token", test::make_jwt_for_email("a@example.com"), std::nullopt, 7230,
       [](uint64_t) { return std::string("a@example.com, ends in 2h 0m, no refresh token"); }},
      {"sub without email", test::make_jwt(Json{{"sub", "svc-7"}}), "r", 7230,
       [](uint64_t) { return std::string("svc-7, ends in 2h 0m, renews itself"); }},
      {"token without claims", "opaque-token", "r", 7230,
       [](uint64_t) { return std::string("unknown identity, ends in 2h 0m, renews itself"); }},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because d counts from this moment; one reading before the loop
    // would add the run time of earlier rows.
    const uint64_t now = test::unix_now();
    // A negative expires_in is converted to unsigned and the sum wraps back: -3600 gives now -
    // 3600, as wanted.
    const uint64_t expires_at = now + c.expires_in;
    Json sessions = Json::object();
    sessions[k_gw] = test::slot_in_file(
        test::session_record(c.jwt, c.refresh, "https://gw.example.com/token", now - 7200, expires_at));
    seed(k_gw, sessions);

    auto r = test::run_velmora({"status"}, options());

    EXPECT_TRUE(is_report_of_some_second(r.out, now, [&](uint64_t d) {
      return sessions_header() + "  https://gw.example.com (current)\n    " + c.line(d) + ", in this file\n" +
             no_pointer_sections();
    }));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A secure-store entry deleted by another program: the record still lists the gateway.
TEST_F(StatusEndToEnd, KeyringItemDeletedOutside) {
  if (!test::test_bus_address())
    GTEST_SKIP() << "this run has no private Secret Service (run under scripts/with-keyring)";
  // The service name is derived from the home, so the entry stored here is the one the program
  // looks up when it runs with the same VELMORA_HOME.
  const std::string service = test::keyring_service(m_home);
  const uint64_t now = test::unix_now();
  Json record = test::session_record(test::make_jwt_for_email("alice@example.com"), "refresh-1",
                                     "https://gw.example.com/token", now, now + 7230);
  ASSERT_TRUE(test::keyring_store(service, k_gw, record.dump()));
  // The credentials file gets just a marker that the session is in the keyring; the record with
  // the email and expiry is in the store alone.
  seed(k_gw, Json{{k_gw, test::slot_in_keyring()}});
  auto opts = options();
  opts.with_bus = true;

  // This first run proves that the program finds the entry under this service and origin, so the
  // changed line in the second run can be put down to the deletion.
  auto before = test::run_velmora({"status"}, opts);
  EXPECT_EQ(before.out, sessions_header() +
                            "  https://gw.example.com (current)\n"
                            "    alice@example.com, ends in 2h 0m, renews itself, in the OS secure store\n" +
                            no_pointer_sections());
  EXPECT_EQ(before.err, "");
  EXPECT_EQ(before.status, 0);

  ASSERT_TRUE(test::keyring_clear(service, k_gw));
  ASSERT_FALSE(test::keyring_lookup(service, k_gw));

  auto after = test::run_velmora({"status"}, opts);
  // With the record gone there is no identity or expiry to show, yet the gateway keeps its place
  // and its current mark, and the exit status stays 0.
  EXPECT_EQ(after.out, sessions_header() +
                           "  https://gw.example.com (current)\n"
                           "    recorded here, but the OS secure store has no session for it \u2014 run: velmora "
                           "login https://gw.example.com\n" +
                           no_pointer_sections());
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.status, 0);
}

// Without any session bus the keyring entry cannot be read: its line says why, and the entries
// after it are still reported.
TEST_F(StatusEndToEnd, KeyringEntryThatCannotBeReadIsReportedInPlace) {
  const uint64_t now = test::unix_now();
  Json sessions = Json::object();
  // This origin sorts before the readable one, so a report that stopped at the first failure would
  // lack the second entry.
  sessions["https://a.example.com"] = test::slot_in_keyring();
  sessions["https://b.example.com"] = file_session("bob@example.com", now + 7230);
  seed("https://b.example.com", sessions);

  auto r = test::run_velmora({"status"}, options());

  const std::string head = sessions_header() + "  https://a.example.com\n";
  const std::string cause_prefix =
      "    the session for https://a.example.com is in the OS secure store, which could not be opened: Platform "
      "failure: ";
  const std::string tail =
      "  https://b.example.com (current)\n"
      "    bob@example.com, ends in 2h 0m, renews itself, in this file\n" +
      no_pointer_sections();
  // Guards the substr arithmetic below, where a shorter output would make the unsigned lengths
  // wrap. Being strict, it also ensures that the cause has at least one character.
  ASSERT_GT(r.out.size(), head.size() + cause_prefix.size() + tail.size());
  EXPECT_EQ(r.out.substr(0, head.size() + cause_prefix.size()), head + cause_prefix);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // The cause is one line.
  std::string cause =
      r.out.substr(head.size() + cause_prefix.size(), r.out.size() - tail.size() - head.size() - cause_prefix.size());
  // The first newline must be the last character, so the cause neither spills onto a second line
  // nor lacks its line end.
  EXPECT_EQ(cause.find('\n'), cause.size() - 1) << cause;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(StatusEndToEnd, UnreadableCredentialsFileIsOneLineAndTheReportGoesOn) {
  struct Case {
    std::string name;
    std::string text;
    std::string problem_contains;
  };
  // Storage names are matched with their case: "Keyring" is refused although "keyring" is valid.
  const Case k_cases[] = {
      {"not JSON", "{\"sessions\": [", ""},
      {"a slot of unknown storage", R"({"sessions": {"https://gw.example.com": {"storage": "Keyring"}}})",
       "unknown variant `Keyring`, expected `keyring` or `file`"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::write_credentials(m_home, c.text);
    // The reader's wording belongs to the credentials reader; this report only carries it.
    std::optional<std::string> problem;
    {
      // open_credentials runs inside the test process, so a VELMORA_STORAGE inherited from the
      // caller's environment must not influence it.
      test::ScopedEnv env;
      env.set("VELMORA_STORAGE", std::nullopt);
      auto opened = open_credentials(m_home);
      // A file that cannot be parsed still opens; the reason is carried in load_problem, which is
      // what lets the report go on.
      ASSERT_TRUE(opened);
      problem = opened->load_problem;
    }
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(c.problem_contains), std::string::npos) << *problem;

    auto r = test::run_velmora({"status"}, options());

    EXPECT_EQ(r.out, sessions_header() +
                         fmt::format("  unreadable ({}) \u2014 run: velmora login <gateway-url>\n", *problem) +
                         no_pointer_sections());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The broken file must stay byte for byte as it was, so its content is not lost by asking for
    // the status.
    EXPECT_EQ(test::read_file(m_home + "/credentials.json"), c.text);
  }
}

// What each settings file points at, as written; a home with a space is quoted only where it
// is a shell word.
TEST_F(StatusEndToEnd, SettingsSections) {
  // The space makes quoting visible: own_block expects the path in quotes after --settings, while
  // the "per launch:" heading shows it bare.
  m_home = m_dir / "velmora home";
  const std::string quoted_own = "'" + m_home + "/claude-settings.json'";
  struct Case {
    std::string name;
    std::optional<std::string> own;  // nullopt: no file
    std::optional<std::string> claude;
    std::string own_section;
    std::string claude_section;
  };
  const std::string own_block = "  claude --settings " + quoted_own +
                                "\n  ANTHROPIC_BASE_URL=https://gw.example.com\n  apiKeyHelper: /opt/velmora token\n";
  // A section reports a pointer when apiKeyHelper and env.ANTHROPIC_BASE_URL are both strings. A
  // missing file, broken JSON, an array, or a number or null in either place gives the same text
  // as no pointer, with no error.
  const Case k_cases[] = {
      {"no files", std::nullopt, std::nullopt, k_none, k_not_enrolled},
      {"both point, whatever the helper",
       R"({"apiKeyHelper": "/opt/velmora token", "env": {"ANTHROPIC_BASE_URL": "https://gw.example.com"}})",
       R"({"env": {"HTTPS_PROXY": "http://p:3128", "ANTHROPIC_BASE_URL": "https://other.example.com"}, )"
       R"("apiKeyHelper": "other-helper --key"})",
       own_block,
       "  every session: ANTHROPIC_BASE_URL=https://other.example.com\n  apiKeyHelper: other-helper --key\n"},
      {"own without apiKeyHelper, claude malformed", R"({"env": {"ANTHROPIC_BASE_URL": "https://gw.example.com"}})",
       "{\"apiKeyHelper\": ", k_none, k_not_enrolled},
      {"apiKeyHelper a number, env without base URL",
       R"({"apiKeyHelper": 7, "env": {"ANTHROPIC_BASE_URL": "https://gw.example.com"}})",
       R"({"apiKeyHelper": "x token", "env": {"OTHER": "1"}})", k_none, k_not_enrolled},
      {"base URL not a string, settings an array",
       R"({"apiKeyHelper": "x token", "env": {"ANTHROPIC_BASE_URL": null}})", "[]", k_none, k_not_enrolled},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Rows with nullopt rely on the file being absent, so whatever the previous row wrote has to
    // go first.
    std::filesystem::remove_all(m_home);
    std::filesystem::remove_all(m_dir / ".claude");
    std::filesystem::create_directories(m_home);
    std::filesystem::create_directories(m_dir / ".claude");
    if (c.own) test::write_file(own_path(), *c.own);
    if (c.claude) test::write_file(claude_path(), *c.claude);

    auto r = test::run_velmora({"status"}, options());

    EXPECT_EQ(r.out, sessions_header() + k_none + "per launch: " + own_path() + "\n" + c.own_section +
                         "claude code: " + claude_path() + "\n" + c.claude_section);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The two enrollments, read back: status shows what enroll wrote.
TEST_F(StatusEndToEnd, ShowsWhatEnrollWrote) {
  test::FakeGateway gateway;
  const uint64_t now = test::unix_now();
  // A stored session lets both enroll runs go ahead without a sign-in. Its 3630 seconds show as
  // "60m", not "1h 0m", and leave 30 seconds for the two enrollments before the text would change.
  seed(gateway.origin(),
       Json{{gateway.origin(), test::slot_in_file(test::session_record(test::make_jwt_for_email("alice@example.com"),
                                                                       "r", gateway.url("/token"), now, now + 3630))}});
  auto opts = options();
  opts.env["VELMORA_STORAGE"] = "file";
  // The plain form writes the home's own settings file and --global writes Claude Code's, so both
  // must succeed before the report can show two filled sections.
  ASSERT_EQ(test::run_velmora({"enroll", gateway.origin()}, opts).status, 0);
  ASSERT_EQ(test::run_velmora({"enroll", gateway.origin(), "--global"}, opts).status, 0);
  const std::string command = test::binary_command();

  auto r = test::run_velmora({"status"}, opts);

  EXPECT_EQ(r.out, fmt::format("{}  {} (current)\n    alice@example.com, ends in 60m, renews itself, in this file\n"
                               "per launch: {}\n  claude --settings {}\n  ANTHROPIC_BASE_URL={}\n"
                               "  apiKeyHelper: {} token\n"
                               "claude code: {}\n  every session: ANTHROPIC_BASE_URL={}\n  apiKeyHelper: {} token\n",
                               sessions_header(), gateway.origin(), own_path(), own_path(), gateway.origin(), command,
                               claude_path(), gateway.origin(), command));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // status asks no gateway anything.
  EXPECT_EQ(gateway.requests_to("/managed/settings").size(), 2u);
  // The total equals the count for /managed/settings, so the two enroll runs account for all the
  // traffic and status added none.
  EXPECT_EQ(gateway.requests().size(), 2u);
}

TEST_F(StatusEndToEnd, MachinePolicyLineComesLast) {
  if (auto why = test::machine_policy_unavailable()) GTEST_SKIP() << *why;

  auto r = test::run_velmora_with_machine_policy({"status"}, options());

  // The policy line is added after both settings sections, which still appear in full.
  EXPECT_EQ(r.out, sessions_header() + k_none + no_pointer_sections() +
                       "  machine policy: /etc/claude-code/managed-settings.json \u2014 private-network mode; "
                       "helper credentials are refused while it exists\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace velmora
