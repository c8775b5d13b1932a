// `status --json`: one JSON object that share/velmora-status.schema.json describes, in a healthy
// state and in broken ones, each problem under its own code; the same on a terminal, where no
// hint follows it, and each hint of the text report is one of its problems, word for word.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/status.hpp"
#include "support/enroll_support.hpp"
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

constexpr const char* k_gw = "https://gw.example.com";
constexpr const char* k_refresh = "rt-never-shown-1";

// Debian's python3 with python3-jsonschema (the test set of scripts/packages.txt).
constexpr const char* k_python = "/usr/bin/python3";
constexpr const char* k_validate = R"py(
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(json.load(open(sys.argv[2]))))
for e in errors:
    print("/" + "/".join(map(str, e.absolute_path)) + ": " + e.message)
sys.exit(3 if errors else 0)
)py";

// What the schema finds wrong with `document`, one line each; "" when it is valid.
std::string schema_errors(const std::string& document) {
  TempDir dir;
  test::write_file(dir / "status.json", document);
  RunResult r = test::run_program(k_python, {"-c", k_validate, VELMORA_STATUS_SCHEMA, dir / "status.json"},
                                  test::run_options(dir.path()));
  if (r.status == 0) return "";
  if (r.status == 3 && !r.out.empty()) return r.out;
  ADD_FAILURE() << "the schema check did not run (" << k_python
                << " with Debian package python3-jsonschema: scripts/install-deps test): " << r.err;
  return "(not checked)";
}

// The validator fails what the schema forbids: a document without it would pass anything.
TEST(StatusJsonSchema, RefusesWhatItDoesNotDescribe) {
  const Json valid = {
      {"version", 1},
      {"credentials", {{"path", "/h/credentials.json"}, {"readable", true}}},
      {"sessions", Json::array({Json{{"origin", k_gw},
                                     {"current", true},
                                     {"kept_in", "file"},
                                     {"state", "valid"},
                                     {"identity", "a@example.com"},
                                     {"expires_at", 1},
                                     {"renews_itself", true}}})},
      {"settings", Json::array({Json{{"scope", "per_launch"}, {"path", "/a"}, {"enrolled", false}},
                                Json{{"scope", "every_session"}, {"path", "/b"}, {"enrolled", false}}})},
      {"machine_policy", {{"present", false}}},
      {"problems", Json::array()}};
  EXPECT_EQ(schema_errors(valid.dump()), "");
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    std::string error_at;
  };
  const Case k_cases[] = {
      {"another version", [](Json& d) { d["version"] = 2; }, "/version: "},
      {"a token as a member", [](Json& d) { d["sessions"][0]["jwt"] = "x"; }, "/sessions/0: "},
      {"a valid session without its expiry", [](Json& d) { d["sessions"][0].erase("expires_at"); }, "/sessions/0: "},
      {"a missing session with an identity", [](Json& d) { d["sessions"][0]["state"] = "missing"; }, "/sessions/0: "},
      {"an origin with a path", [](Json& d) { d["sessions"][0]["origin"] = "https://gw.example.com/x"; },
       "/sessions/0/origin: "},
      {"an unknown code",
       [](Json& d) {
         d["problems"].push_back(Json{{"code", "other"}, {"message", "m"}});
       },
       "/problems/0/code: "},
      {"a helper problem without its program",
       [](Json& d) {
         d["problems"].push_back(
             Json{{"code", "helper_not_found"}, {"message", "m"}, {"path", "/a"}, {"fix", "velmora enroll x"}});
       },
       "/problems/0: "},
      {"an enrollment without its helper",
       [](Json& d) {
         d["settings"][0]["enrolled"] = true;
         d["settings"][0]["base_url"] = k_gw;
       },
       "/settings/0: "},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    Json spoilt = valid;
    c.spoil(spoilt);
    const std::string errors = schema_errors(spoilt.dump());
    EXPECT_TRUE(errors.starts_with(c.error_at)) << errors;
  }
}

class StatusJsonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::machine_has_policy_file())
      GTEST_SKIP() << "this machine has /etc/claude-code/managed-settings.json, which every report names";
    reset();
  }

  void reset() {
    std::filesystem::remove_all(m_home);
    std::filesystem::remove_all(m_dir / ".claude");
    std::filesystem::create_directories(m_home);
    std::filesystem::create_directories(m_dir / ".claude");
  }

  RunOptions options() const { return test::run_options(m_dir.path(), {{"VELMORA_HOME", m_home}}); }
  std::string own_path() const { return m_home + "/claude-settings.json"; }
  std::string claude_path() const { return m_dir / ".claude/settings.json"; }

  static std::string pointing(const std::string& helper, const std::string& base_url = k_gw) {
    return Json{{"apiKeyHelper", helper}, {"env", Json{{"ANTHROPIC_BASE_URL", base_url}}}}.dump();
  }

  // credentials.json with these slots, k_gw current.
  void seed(const Json& sessions) { test::write_credentials(m_home, test::credentials_text(k_gw, sessions)); }
  // A slot that keeps this test's session in the file, ending `left` seconds from now (its
  // expiry in m_expires_at).
  Json file_session(int64_t left, bool refresh = true) {
    m_expires_at = static_cast<uint64_t>(static_cast<int64_t>(test::unix_now()) + left);
    return test::slot_in_file(test::session_record(m_jwt,
                                                   refresh ? std::optional<std::string>(k_refresh) : std::nullopt,
                                                   "https://gw.example.com/token", m_expires_at - 7200, m_expires_at));
  }

  // Runs status --json on a pipe and on a terminal and the text status on a terminal; checks what
  // holds for every state and gives the document.
  Json run_json(const RunOptions& opts) {
    RunResult piped = test::run_velmora({"status", "--json"}, opts);
    LiveRun shown({"status", "--json"}, opts, Terminal::yes);
    RunResult on_terminal = shown.finish();
    LiveRun text({"status"}, opts, Terminal::yes);
    RunResult text_run = text.finish();

    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(on_terminal.status, 0);
    EXPECT_EQ(on_terminal.out, piped.out);
    EXPECT_EQ(on_terminal.err, "") << "no hint after the JSON";
    EXPECT_EQ(text_run.status, piped.status);
    EXPECT_EQ(schema_errors(piped.out), "") << piped.out;
    EXPECT_TRUE(piped.out.ends_with("}\n"));
    EXPECT_EQ(piped.out.find(m_jwt), std::string::npos) << "the token";
    EXPECT_EQ(piped.out.find(k_refresh), std::string::npos) << "the refresh token";

    Json doc = Json::parse(piped.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << piped.out;
    if (!doc.is_object()) return Json::object();
    EXPECT_EQ(doc["version"], k_status_json_version);
    EXPECT_EQ(doc["credentials"]["path"], m_home + "/credentials.json");
    EXPECT_EQ(doc["settings"][0]["path"], own_path());
    EXPECT_EQ(doc["settings"][1]["path"], claude_path());

    // Each hint the person gets is a problem, in the same order and words.
    std::vector<std::string> hints, hinted;
    std::istringstream lines(test::rendered_screen(text_run.err));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("hint: ")) << line;
      hints.push_back(line.substr(6));
    }
    for (const Json& p : doc["problems"]) {
      const std::string code = p["code"];
      if (p.contains("hint"))
        hinted.push_back(p["hint"]);
      else if (code == "session_ended" || code.starts_with("helper_") || code == "gateway_without_session" ||
               code == "older_session_pending_removal")
        hinted.push_back(p["message"]);
    }
    EXPECT_EQ(hinted, hints);
    return doc;
  }

  static std::vector<std::string> codes(const Json& doc) {
    std::vector<std::string> out;
    for (const Json& p : doc["problems"]) out.push_back(p["code"]);
    return out;
  }

  TempDir m_dir;
  std::string m_home = m_dir / "velmora";
  std::string m_jwt = test::make_jwt_for_email("ada@example.com");
  uint64_t m_expires_at = 0;
};

TEST_F(StatusJsonEndToEnd, HealthyNamesTheGatewayItsSessionAndTheHelper) {
  const std::string ours = test::binary_command() + " token";
  seed(Json{{k_gw, file_session(7230)}});
  test::write_file(own_path(), pointing(ours));

  Json doc = run_json(options());

  EXPECT_EQ(doc["credentials"]["readable"], true);
  EXPECT_EQ(doc["sessions"], Json::array({Json{{"origin", k_gw},
                                               {"current", true},
                                               {"kept_in", "file"},
                                               {"state", "valid"},
                                               {"identity", "ada@example.com"},
                                               {"expires_at", m_expires_at},
                                               {"renews_itself", true}}}));
  EXPECT_EQ(doc["settings"][0], (Json{{"scope", "per_launch"},
                                      {"path", own_path()},
                                      {"enrolled", true},
                                      {"base_url", k_gw},
                                      {"gateway", k_gw},
                                      {"api_key_helper", ours},
                                      {"helper_runs", true}}));
  EXPECT_EQ(doc["settings"][1], (Json{{"scope", "every_session"}, {"path", claude_path()}, {"enrolled", false}}));
  EXPECT_EQ(doc["machine_policy"], (Json{{"present", false}}));
  EXPECT_EQ(doc["problems"], Json::array());
}

// The broken states, one row each: what the document says, and the codes of its problems.
TEST_F(StatusJsonEndToEnd, BrokenStatesNameEachProblemByItsCode) {
  const std::string ours = test::binary_command() + " token";
  const std::string gone = m_dir / "removed/velmora";
  const std::string not_executable = m_dir / "velmora-copy";
  const std::string elsewhere = "https://nosession.example.com";
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::vector<std::string> codes;
    std::function<void(const Json&)> check;
  };
  const Case k_cases[] = {
      {"a helper path that does not exist, a gateway without session",
       [&] {
         seed(Json{{k_gw, file_session(7230)}});
         test::write_file(own_path(), pointing(gone + " token"));
         test::write_file(claude_path(), pointing(ours, elsewhere));
       },
       {"helper_not_found", "gateway_without_session"},
       [&](const Json& doc) {
         EXPECT_EQ(doc["settings"][0]["helper_runs"], false);
         EXPECT_EQ(doc["settings"][0]["gateway"], k_gw);
         EXPECT_EQ(doc["settings"][1]["gateway"], elsewhere);
         EXPECT_EQ(doc["settings"][1]["helper_runs"], true);
         EXPECT_EQ(doc["problems"][0]["program"], gone);
         EXPECT_EQ(doc["problems"][0]["path"], own_path());
         EXPECT_EQ(doc["problems"][0]["fix"], std::string("velmora enroll ") + k_gw);
         EXPECT_EQ(doc["problems"][1]["gateway"], elsewhere);
         EXPECT_EQ(doc["problems"][1]["path"], claude_path());
         EXPECT_EQ(doc["problems"][1]["fix"], "velmora login " + elsewhere);
       }},
      {"a helper that may not be run, in Claude Code's settings",
       [&] {
         seed(Json{{k_gw, file_session(7230)}});
         test::write_file(not_executable, "#!/bin/sh\n");
         ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
         test::write_file(claude_path(), pointing(not_executable + " token"));
       },
       {"helper_not_executable"},
       [&](const Json& doc) { EXPECT_EQ(doc["problems"][0]["fix"], std::string("velmora enroll --global ") + k_gw); }},
      {"a bare helper name not on PATH",
       [&] {
         seed(Json{{k_gw, file_session(7230)}});
         test::write_file(own_path(), pointing("velmora-nowhere token"));
       },
       {"helper_not_on_path"},
       [](const Json& doc) { EXPECT_EQ(doc["problems"][0]["program"], "velmora-nowhere"); }},
      {"a helper only a shell can resolve",
       [&] {
         seed(Json{{k_gw, file_session(7230)}});
         test::write_file(own_path(), pointing("$HOME/bin/velmora token"));
       },
       {},
       [](const Json& doc) { EXPECT_FALSE(doc["settings"][0].contains("helper_runs")); }},
      {"a session that ended with no refresh token",
       [&] {
         seed(Json{{k_gw, file_session(-60, false)}});
       },
       {"session_ended"},
       [&](const Json& doc) {
         EXPECT_EQ(doc["sessions"][0]["state"], "ended");
         EXPECT_EQ(doc["sessions"][0]["renews_itself"], false);
         EXPECT_EQ(doc["sessions"][0]["expires_at"], m_expires_at);
         EXPECT_EQ(doc["problems"][0]["gateway"], k_gw);
       }},
      {"a session that ended but renews itself",
       [&] {
         seed(Json{{k_gw, file_session(-60)}});
       },
       {},
       [](const Json& doc) { EXPECT_EQ(doc["sessions"][0]["state"], "ended"); }},
      {"credentials.json that cannot be read",
       [&] { test::write_credentials(m_home, "{\"sessions\": ["); },
       {"credentials_unreadable"},
       [&](const Json& doc) {
         EXPECT_EQ(doc["credentials"]["readable"], false);
         EXPECT_EQ(doc["sessions"], Json::array());
         EXPECT_EQ(doc["problems"][0]["path"], m_home + "/credentials.json");
         EXPECT_EQ(doc["problems"][0]["fix"], "velmora login <gateway-url>");
       }},
      // No session bus in this run: the entry cannot be read, the next one still is.
      {"a secure-store entry that cannot be read",
       [&] {
         seed(Json{{"https://a.example.com", test::slot_in_keyring()}, {k_gw, file_session(7230)}});
       },
       {"session_unreadable"},
       [&](const Json& doc) {
         EXPECT_EQ(doc["sessions"][0]["origin"], "https://a.example.com");
         EXPECT_EQ(doc["sessions"][0]["kept_in"], "secure_store");
         EXPECT_EQ(doc["sessions"][0]["state"], "unreadable");
         EXPECT_NE(doc["sessions"][0]["error"].get<std::string>().find("could not be opened"), std::string::npos);
         EXPECT_EQ(doc["sessions"][1]["state"], "valid");
         EXPECT_EQ(doc["problems"][0]["gateway"], "https://a.example.com");
       }},
      // A password or query value in the address is withheld from the document.
      {"a base URL with a password",
       [&] {
         seed(Json{{k_gw, file_session(7230)}});
         test::write_file(own_path(), pointing(ours, "https://ada:pw-never-shown@gw.example.com/?key=qv-never-shown"));
       },
       {},
       [](const Json& doc) {
         const std::string base_url = doc["settings"][0]["base_url"];
         EXPECT_EQ(base_url.find("never-shown"), std::string::npos) << base_url;
         EXPECT_NE(base_url.find("gw.example.com"), std::string::npos) << base_url;
         EXPECT_EQ(doc.dump().find("never-shown"), std::string::npos);
       }},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.set_up();
    Json doc = run_json(options());
    EXPECT_EQ(codes(doc), c.codes) << doc.dump(2);
    c.check(doc);
  }
}

// A secure-store entry deleted by another program: recorded, but missing.
TEST_F(StatusJsonEndToEnd, KeyringItemDeletedOutsideIsMissing) {
  if (!test::test_bus_address())
    GTEST_SKIP() << "this run has no private Secret Service (run under scripts/with-keyring)";
  const std::string service = test::keyring_service(m_home);
  seed(Json{{k_gw, test::slot_in_keyring()}});
  ASSERT_TRUE(test::keyring_store(service, k_gw, "{}"));
  ASSERT_TRUE(test::keyring_clear(service, k_gw));
  RunOptions opts = options();
  opts.with_bus = true;

  Json doc = run_json(opts);

  EXPECT_EQ(
      doc["sessions"],
      Json::array({Json{{"origin", k_gw}, {"current", true}, {"kept_in", "secure_store"}, {"state", "missing"}}}));
  EXPECT_EQ(codes(doc), std::vector<std::string>{"session_missing"});
  EXPECT_EQ(doc["problems"][0]["fix"], std::string("velmora login ") + k_gw);
}

TEST_F(StatusJsonEndToEnd, MachinePolicyIsPresentAndAProblem) {
  if (auto why = test::machine_policy_unavailable()) GTEST_SKIP() << *why;

  RunResult r = test::run_velmora_with_machine_policy({"status", "--json"}, options());

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(schema_errors(r.out), "");
  Json doc = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["machine_policy"], (Json{{"present", true}, {"path", "/etc/claude-code/managed-settings.json"}}));
  EXPECT_EQ(codes(doc), std::vector<std::string>{"machine_policy"});
}

// A store that cannot be opened fails as status does: nothing on standard output.
TEST_F(StatusJsonEndToEnd, StoreThatCannotBeOpenedFailsAsStatusDoes) {
  RunOptions opts = options();
  opts.env["VELMORA_STORAGE"] = "Keyring";

  RunResult json = test::run_velmora({"status", "--json"}, opts);
  RunResult text = test::run_velmora({"status"}, opts);

  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, text.err);
  EXPECT_EQ(json.status, text.status);
}

// Only status takes --json; to the other commands it is the unknown option it always was.
TEST_F(StatusJsonEndToEnd, OtherCommandsStillRefuseJson) {
  for (const char* command : {"token", "otel-headers", "models", "logout", "login", "enroll", "help"}) {
    SCOPED_TRACE(command);
    RunResult r = test::run_velmora({command, "--json"}, options());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("velmora: unknown option --json\n\nusage: velmora <command>")) << r.err;
  }
}

}  // namespace
}  // namespace velmora
