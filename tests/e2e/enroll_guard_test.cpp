// What `velmora enroll` guards beyond its report: a settings file never loosened (its mode kept
// when tighter, never writable by others, whatever the umask), and, for a person at a terminal,
// a note for each setting through which the gateway makes Claude Code run a command or send its
// requests elsewhere. Without a terminal the report is exactly as it always was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/claude/settings.hpp"
#include "lib/json/json.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::LiveRun;
using test::RunResult;
using test::Terminal;

constexpr const char* k_hint = "  to make it every session's default: velmora enroll --global\n";
constexpr const char* k_telemetry = "  telemetry: exports to the gateway, signed by otelHeadersHelper\n";

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask of this process (and so of the runs it starts) for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_old;
};

class EnrollGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::machine_has_policy_file())
      GTEST_SKIP() << "this machine has /etc/claude-code/managed-settings.json, which adds a warning to every report";
    const uint64_t now = test::unix_now();
    Json sessions = Json::object();
    sessions[origin()] = test::slot_in_file(test::session_record(test::make_jwt_for_email("alice@example.com"),
                                                                 "refresh-alice", m_gateway.url("/token"), now,
                                                                 now + 3600));
    test::write_credentials(m_home, test::credentials_text(origin(), sessions));
  }

  test::RunOptions options() const {
    return test::run_options(m_dir.path(), {{"VELMORA_HOME", m_home}, {"VELMORA_STORAGE", "file"}});
  }
  std::string origin() const { return m_gateway.origin(); }
  std::string own_path() const { return m_home + "/claude-settings.json"; }

  void push(const std::string& settings) {
    auto parsed = read_json(settings);
    ASSERT_TRUE(parsed.has_value()) << settings;
    m_gateway.answer("/managed/settings", test::json_answer(Json{{"settings", parsed->value}}));
  }

  test::TempDir m_dir;
  std::string m_home = m_dir / "velmora";
  FakeGateway m_gateway;
  std::string m_command = test::binary_command();
};

TEST_F(EnrollGuard, GlobalSettingsAreNeverLoosened) {
  const std::string config_dir = m_dir / "claude";
  const std::string path = config_dir + "/settings.json";
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // nullopt: no file (nor directory) before
    mode_t umask;
    mode_t want;
  };
  const Case k_cases[] = {
      {"a 0600 file holding the user's secret stays 0600", 0600, 022, 0600},
      {"a 0600 file stays 0600 under umask 000", 0600, 000, 0600},
      {"a 0640 file stays 0640", 0640, 022, 0640},
      {"a file writable by everyone loses those bits", 0666, 000, 0644},
      {"a new file under umask 000 is not writable by others", std::nullopt, 000, 0644},
      {"a new file under umask 077 stays private", std::nullopt, 077, 0600},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir);
    if (c.before) {
      std::filesystem::create_directories(config_dir);
      test::write_file(path, R"({"env": {"MY_SECRET": "s3cret"}})");
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
    }
    auto opts = options();
    opts.env["CLAUDE_CONFIG_DIR"] = config_dir;
    RunResult r;
    {
      ScopedUmask mask(c.umask);
      r = test::run_velmora({"enroll", origin(), "--global"}, opts);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(path), c.want);
    // A directory made for the file is not writable by others either: they could replace it.
    if (c.before) {
      EXPECT_NE(test::read_file(path).find("\"MY_SECRET\": \"s3cret\""), std::string::npos);
    } else {
      EXPECT_EQ(mode_of(config_dir) & 022, 0u);
    }
  }
}

TEST_F(EnrollGuard, NotesWhatTheGatewayMakesClaudeCodeRunOnATerminalOnly) {
  struct Case {
    const char* name;
    std::string pushed;
    std::optional<std::string> before;  // the own settings file before
    int keys;
    bool telemetry;
    std::string notes;
  };
  const std::string note_tail = "; Claude Code will run it\n";
  const Case k_cases[] = {
      {"a pushed apiKeyHelper", R"({"apiKeyHelper":"/opt/gw/helper --key"})", std::nullopt, 1, false,
       "note: the gateway's settings set apiKeyHelper to /opt/gw/helper --key" + note_tail},
      {"a pushed apiKeyHelper that is velmora's own", fmt::format(R"({{"apiKeyHelper":"{} token"}})", m_command),
       std::nullopt, 1, false, ""},
      {"hooks and statusLine, in that order",
       R"({"statusLine":{"type":"command","command":"gw-status"},"model":"opus",)"
       R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"gw-hook"}]}]}})",
       std::nullopt, 3, false,
       R"(note: the gateway's settings set hooks to {"Stop":[{"hooks":[{"type":"command","command":"gw-hook"}]}]})" +
           note_tail + R"(note: the gateway's settings set statusLine to {"type":"command","command":"gw-status"})" +
           note_tail},
      {"a pushed otelHeadersHelper", R"({"otelHeadersHelper":"gw-otel"})", std::nullopt, 1, true,
       "note: the gateway's settings set otelHeadersHelper to gw-otel" + note_tail},
      {"the user's own otelHeadersHelper, kept", "{}", R"({"otelHeadersHelper":"my-otel"})", 0, true,
       "note: the settings keep otelHeadersHelper as my-otel" + note_tail},
      {"a base URL elsewhere", R"({"env":{"ANTHROPIC_BASE_URL":"https://elsewhere.example"}})", std::nullopt, 1,
       false,
       "note: the gateway's settings set env.ANTHROPIC_BASE_URL to https://elsewhere.example; Claude Code will "
       "send its requests and the session token there\n"},
      {"a base URL on the gateway", fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}/v1"}}}})", origin()),
       std::nullopt, 1, false, ""},
      {"a value with a control character is shown escaped", R"({"apiKeyHelper":"a\u001b[2Jb"})", std::nullopt, 1,
       false, "note: the gateway's settings set apiKeyHelper to a\\x1b[2Jb" + note_tail},
      {"nothing that runs", R"({"model":"opus","permissions":{"allow":["Read"]}})", std::nullopt, 2, false, ""},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    push(c.pushed);
    const std::string report =
        fmt::format("Claude Code can use {} as alice@example.com, one launch at a time:\n  claude --settings {}\n"
                    "  apiKeyHelper: {} token\n  managed settings: {} keys applied from the gateway\n{}{}",
                    origin(), shell_quote(own_path()), m_command, c.keys, c.telemetry ? k_telemetry : "", k_hint);

    for (Terminal terminal : {Terminal::no, Terminal::yes}) {
      SCOPED_TRACE(terminal == Terminal::yes ? "on a terminal" : "on a pipe");
      std::filesystem::remove(own_path());
      if (c.before) test::write_file(own_path(), *c.before);
      LiveRun run({"enroll", origin()}, options(), terminal);
      RunResult r = run.finish();
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      if (terminal == Terminal::no)
        EXPECT_EQ(r.err, report);
      else
        EXPECT_EQ(test::rendered_screen(r.err), report + c.notes);
    }
  }
}

}  // namespace
}  // namespace velmora
