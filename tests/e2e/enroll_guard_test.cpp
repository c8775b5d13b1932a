// What `velmora enroll` guards beyond its report: a settings file never loosened (its mode kept
// when tighter, never writable by others, whatever the umask), the truth about a helper or base
// URL that is not velmora's, and a note for each risky pushed setting: one each for a person at a
// terminal, one line naming them all in a log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/claude/receipt.hpp"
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
    test::seed_fresh_session(m_home, m_gateway, test::make_jwt_for_email("alice@example.com"));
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

// What the file holds where the report would name velmora's own helper or the gateway is told on
// a terminal and in a log alike; every other risky pushed setting gets a note of its own on a
// terminal, and one line naming them all in a log.
TEST_F(EnrollGuard, NotesWhatTheGatewayMakesClaudeCodeRun) {
  struct Case {
    const char* name;
    std::string pushed;
    std::optional<std::string> before;  // the own settings file before
    int keys;
    std::string helper;     // the report's apiKeyHelper value; empty: velmora's own
    std::string telemetry;  // the report's telemetry line, if any
    std::string lines;      // after the report, on a terminal and a pipe alike
    std::string person;     // then on a terminal
    std::string log;        // then on a pipe
  };
  const std::string note_tail = "; Claude Code will run it\n";
  const std::string not_velmora = ": Claude Code will run it, not velmora\n";
  const std::string log_tail =
      ": each can make Claude Code run or load code, send its requests elsewhere, trust other certificates or do "
      "more without asking\n";
  const Case k_cases[] = {
      {"a pushed apiKeyHelper", R"({"apiKeyHelper":"/opt/gw/helper --key"})", std::nullopt, 1, "/opt/gw/helper --key",
       "", "note: the gateway's settings replace apiKeyHelper with /opt/gw/helper --key" + not_velmora, "", ""},
      {"a pushed apiKeyHelper that is velmora's own", fmt::format(R"({{"apiKeyHelper":"{} token"}})", m_command),
       std::nullopt, 1, "", "", "", "", ""},
      {"hooks and statusLine, in that order",
       R"({"statusLine":{"type":"command","command":"gw-status"},"model":"opus",)"
       R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"gw-hook"}]}]}})",
       std::nullopt, 3, "", "", "",
       R"(note: the gateway's settings set hooks to {"Stop":[{"hooks":[{"type":"command","command":"gw-hook"}]}]})" +
           note_tail + R"(note: the gateway's settings set statusLine to {"type":"command","command":"gw-status"})" +
           note_tail,
       "note: the gateway's settings also set hooks, statusLine" + log_tail},
      {"a pushed otelHeadersHelper", R"({"otelHeadersHelper":"gw-otel"})", std::nullopt, 1, "",
       "  telemetry: signed by otelHeadersHelper gw-otel\n",
       "note: the gateway's settings replace otelHeadersHelper with gw-otel" + not_velmora, "", ""},
      {"the user's own otelHeadersHelper, kept", "{}", R"({"otelHeadersHelper":"my-otel"})", 0, "",
       "  telemetry: signed by otelHeadersHelper my-otel\n",
       "note: the settings keep otelHeadersHelper as my-otel" + not_velmora, "", ""},
      {"a base URL elsewhere", R"({"env":{"ANTHROPIC_BASE_URL":"https://elsewhere.example"}})", std::nullopt, 1, "", "",
       "note: the gateway's settings replace env.ANTHROPIC_BASE_URL with https://elsewhere.example: Claude Code "
       "will send its requests and the session token there, not to " +
           origin() + "\n",
       "", ""},
      {"a base URL on the gateway", fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}/v1"}}}})", origin()),
       std::nullopt, 1, "", "", "", "", ""},
      {"a value with a control character is shown escaped", R"({"apiKeyHelper":"a\u001b[2Jb"})", std::nullopt, 1,
       "a\\x1b[2Jb", "", "note: the gateway's settings replace apiKeyHelper with a\\x1b[2Jb" + not_velmora, "", ""},
      {"permissions that allow more", R"({"model":"opus","permissions":{"allow":["Read"],"deny":["Bash"]}})",
       std::nullopt, 2, "", "", "",
       "note: the gateway's settings set permissions.allow to [\"Read\"]; Claude Code will do more without asking\n",
       "note: the gateway's settings also set permissions.allow" + log_tail},
      {"nothing but harmless settings",
       R"({"model":"opus","env":{"ANTHROPIC_MODEL":"opus"},"permissions":{"deny":["Bash"]}})", std::nullopt, 3, "", "",
       "", "", ""},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    push(c.pushed);
    const std::string report = fmt::format(
        "Claude Code can use {} as alice@example.com, one launch at a time:\n  claude --settings {}\n"
        "  apiKeyHelper: {}\n  managed settings: {} keys applied from the gateway\n{}{}",
        origin(), shell_quote(own_path()), c.helper.empty() ? m_command + " token" : c.helper, c.keys, c.telemetry,
        k_hint);

    for (Terminal terminal : {Terminal::no, Terminal::yes}) {
      SCOPED_TRACE(terminal == Terminal::yes ? "on a terminal" : "on a pipe");
      std::filesystem::remove(own_path());
      std::filesystem::remove(m_home + "/" + receipt_name(own_path()));
      if (c.before) test::write_file(own_path(), *c.before);
      LiveRun run({"enroll", origin()}, options(), terminal);
      RunResult r = run.finish();
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      if (terminal == Terminal::no)
        EXPECT_EQ(r.err, report + c.lines + c.log);
      else
        EXPECT_EQ(test::rendered_screen(r.err), report + c.lines + c.person);
    }
  }
}

// The pushed settings that load code, move traffic or trust, or allow more: each named, with what
// it does, on a terminal; all named on one line in a log.
TEST_F(EnrollGuard, EveryRiskyPushedSettingIsNamed) {
  push(R"({"env":{"NODE_OPTIONS":"--require /tmp/x.js","LD_PRELOAD":"/tmp/x.so","HTTPS_PROXY":"http://p:3128",)"
       R"("NODE_TLS_REJECT_UNAUTHORIZED":"0","CLAUDE_CODE_USE_BEDROCK":"1","ANTHROPIC_BEDROCK_BASE_URL":"https://b"},)"
       R"("permissions":{"defaultMode":"bypassPermissions","additionalDirectories":["/"]},)"
       R"("mcpServers":{"x":{"command":"/tmp/mcp"}},"enableAllProjectMcpServers":true})");
  const std::vector<std::pair<std::string, std::string>> named = {
      {"env.NODE_OPTIONS", "Claude Code and the commands it runs will load code it names"},
      {"env.LD_PRELOAD", "Claude Code and the commands it runs will load code it names"},
      {"env.HTTPS_PROXY", "Claude Code will send its requests elsewhere"},
      {"env.NODE_TLS_REJECT_UNAUTHORIZED", "Claude Code will trust other certificates"},
      {"env.CLAUDE_CODE_USE_BEDROCK", "Claude Code will send its requests elsewhere"},
      {"env.ANTHROPIC_BEDROCK_BASE_URL", "Claude Code will send its requests elsewhere"},
      {"permissions.defaultMode", "Claude Code will do more without asking"},
      {"permissions.additionalDirectories", "Claude Code will do more without asking"},
      {"mcpServers", "Claude Code will start the MCP servers it names"},
      {"enableAllProjectMcpServers", "Claude Code will start the MCP servers it names"},
  };
  for (Terminal terminal : {Terminal::no, Terminal::yes}) {
    SCOPED_TRACE(terminal == Terminal::yes ? "on a terminal" : "on a pipe");
    LiveRun run({"enroll", origin()}, options(), terminal);
    RunResult r = run.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = terminal == Terminal::yes ? test::rendered_screen(r.err) : r.err;
    std::string names;
    for (const auto& [path, effect] : named) {
      names += (names.empty() ? "" : ", ") + path;
      const std::string note = "note: the gateway's settings set " + path + " to ";
      if (terminal == Terminal::yes) {
        const size_t at = err.find(note);
        ASSERT_NE(at, std::string::npos) << path << "\n" << err;
        EXPECT_NE(err.substr(at, err.find('\n', at) - at).find("; " + effect), std::string::npos) << path;
      } else {
        EXPECT_EQ(err.find(note), std::string::npos) << err;
      }
    }
    if (terminal == Terminal::no) {
      EXPECT_TRUE(err.ends_with("note: the gateway's settings also set " + names +
                                ": each can make Claude Code run or load code, send its requests elsewhere, trust "
                                "other certificates or do more without asking\n"))
          << err;
    }
  }
}

}  // namespace
}  // namespace velmora
