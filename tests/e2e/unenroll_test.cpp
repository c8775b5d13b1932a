// What enroll's receipt makes possible: pushes the gateway stopped go at the next enroll, and
// `velmora unenroll` puts a settings file back as it was, keeping what the user changed since.
// Whatever step a run is killed at, the settings file and its receipt still agree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/claude/receipt.hpp"
#include "lib/claude/settings.hpp"
#include "lib/json/json.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/strace.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;

// Runs enroll and unenroll of the velmora binary against a local gateway and compares the settings
// file, its receipt and the printed report with what each command should leave. The fixture gives
// every test its own home, Claude Code directory and gateway with a signed-in session. A test
// calls push first, because enroll fetches what the gateway offers at that moment, and imitates
// the user by reading the settings, changing them and writing them back. The last test repeats
// both commands under strace, with a fault at one system call per run, and checks that enroll and
// unenroll still reach their usual results.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// On text that does not parse it records a failure and returns a null value, so the test goes on
// and reports its other checks.
Json json_of(const std::string& path) {
  auto parsed = read_json(test::read_file(path));
  EXPECT_TRUE(parsed.has_value()) << path << ": " << test::read_file(path);
  return parsed ? parsed->value : Json();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

class Unenroll : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running; the exact report comparisons below
    // would fail with the extra warning.
    if (test::machine_has_policy_file())
      GTEST_SKIP() << "this machine has /etc/claude-code/managed-settings.json, which adds a warning to every report";
    test::seed_fresh_session(m_home, m_gateway, test::make_jwt_for_email("alice@example.com"));
    std::filesystem::create_directories(m_config);
  }

  // Keeps the session in a file and points both directories into the temporary one, so a run needs
  // no keyring and leaves the user's own settings alone.
  test::RunOptions options() const {
    return test::run_options(m_dir.path(),
                             {{"VELMORA_HOME", m_home}, {"VELMORA_STORAGE", "file"}, {"CLAUDE_CONFIG_DIR", m_config}});
  }
  std::string origin() const { return m_gateway.origin(); }
  // The file enroll and unenroll work on without --global; with --global they work on
  // global_path().
  std::string own_path() const { return m_home + "/claude-settings.json"; }
  std::string global_path() const { return m_config + "/settings.json"; }
  // The receipt lies in velmora's home, not beside the settings, and its name comes from the
  // settings path, so the two settings files have separate receipts.
  std::string receipt_of(const std::string& settings) const { return m_home + "/" + receipt_name(settings); }

  // Changes what the gateway offers from now on. A settings file already written stays as it is
  // until the next enroll.
  void push(const Json& settings) {
    m_gateway.answer("/managed/settings", test::json_answer(Json{{"settings", settings}}));
  }

  RunResult velmora(const std::vector<std::string>& args) {
    RunResult r = test::run_velmora(args, options());
    // Reports belong on standard error, so each run through this helper also checks that standard
    // output stays empty.
    EXPECT_EQ(r.out, "");
    return r;
  }

  // The user's own Claude Code settings, 0600.
  Json seed_global(const Json& doc) {
    test::write_file(global_path(), doc.dump(2));
    // Sets the mode explicitly, whatever the umask gave, because later checks expect 0600 to
    // survive the rewrites.
    EXPECT_EQ(::chmod(global_path().c_str(), 0600), 0);
    return doc;
  }

  // Declared before m_home and m_config, whose initializers use it; members are initialized in the
  // order of their declaration.
  test::TempDir m_dir;
  std::string m_home = m_dir / "velmora";
  std::string m_config = m_dir / "claude";
  FakeGateway m_gateway;
  std::string m_command = test::binary_command();
};

TEST_F(Unenroll, PushesTheGatewayStoppedGoAtTheNextEnroll) {
  // Covers three shapes that are undone differently: a whole setting, entries of a map and items
  // of a list.
  push(Json{{"hooks",
             Json{{"Stop",
                   Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "gw-hook"}}})}}})}}},
            {"env", Json{{"FOO", "1"}, {"KEEP", "gw"}}},
            {"permissions", Json{{"allow", Json::array({"Bash(*)"})}}}});
  ASSERT_EQ(velmora({"enroll", origin()}).status, 0);
  // The user makes KEEP theirs and adds a permission of their own beside the pushed one.
  Json edited = json_of(own_path());
  // Differs from the pushed "gw", so the next enroll must take KEEP for the user's own and leave
  // it, while the untouched FOO goes.
  edited["env"]["KEEP"] = "mine";
  // The list becomes "Bash(*)", "Read". Only the pushed item may go, which leaves "Read".
  edited["permissions"]["allow"].push_back("Read");
  test::write_file(own_path(), edited.dump(2));
  // Offers none of the earlier settings, so what the next enroll removes can only come from its
  // record of the first push.
  push(Json{{"model", "opus"}});

  RunResult r = velmora({"enroll", origin()});

  ASSERT_EQ(r.status, 0) << r.err;
  const Json after = json_of(own_path());
  EXPECT_FALSE(after.contains("hooks")) << after.dump();
  EXPECT_FALSE(after["env"].contains("FOO")) << after.dump();
  EXPECT_EQ(after["env"]["KEEP"], "mine");
  EXPECT_EQ(after["model"], "opus");
  EXPECT_EQ(after["permissions"]["allow"], Json::array({"Read"}));
  EXPECT_EQ(after["apiKeyHelper"], m_command + " token");
  EXPECT_EQ(after["env"]["ANTHROPIC_BASE_URL"], origin());
  // No note for what is no longer pushed.
  EXPECT_EQ(r.err.find("hooks"), std::string::npos) << r.err;

  // The same enrollment again gives the same file.
  ASSERT_EQ(velmora({"enroll", origin()}).status, 0);
  // Compares the whole text, so a repeated enroll may neither add nor lose anything.
  EXPECT_EQ(json_of(own_path()).dump(), after.dump());
}

// A command-bearing setting that stays from an earlier push (the user changed it, so it is
// kept) keeps its note on a terminal after the gateway stops pushing it.
TEST_F(Unenroll, ACommandKeptFromAnEarlierPushKeepsItsNote) {
  push(Json{{"statusLine", Json{{"type", "command"}, {"command", "gw-status"}}}});
  ASSERT_EQ(velmora({"enroll", origin()}).status, 0);
  Json edited = json_of(own_path());
  // One added field makes the value differ from the pushed one, which turns the complete
  // statusLine into a kept setting.
  edited["statusLine"]["padding"] = 1;
  test::write_file(own_path(), edited.dump(2));
  push(Json{{"model", "opus"}});

  test::LiveRun run({"enroll", origin()}, options(), test::Terminal::yes);
  RunResult r = run.finish();

  ASSERT_EQ(r.status, 0);
  // The note has to be the last thing on the screen, and it shows the value as it is now, with the
  // user's padding in it.
  EXPECT_TRUE(test::rendered_screen(r.err).ends_with(
      R"(note: the settings keep statusLine as {"type":"command","command":"gw-status","padding":1} from an )"
      "earlier push; Claude Code will run it\n"))
      << test::rendered_screen(r.err);
  // Kept whole: a statusLine is one setting, not a map of them.
  EXPECT_EQ(json_of(own_path())["statusLine"], edited["statusLine"]);
  // Without a terminal, no note.
  RunResult piped = velmora({"enroll", origin()});
  EXPECT_EQ(piped.err.find("statusLine"), std::string::npos) << piped.err;
}

TEST_F(Unenroll, GlobalPutsTheUsersFileBack) {
  // Holds a value for each kind of conflict: a helper and an env entry that get replaced, a list
  // that gets longer, and a theme enroll does not touch.
  const Json original = seed_global(Json{{"apiKeyHelper", "/home/me/bin/get-key"},
                                         {"theme", "dark"},
                                         {"env", Json{{"FOO", "bar"}}},
                                         {"permissions", Json{{"allow", Json::array({"Read"})}}}});
  // "Read" is pushed although the user already has it, so the undo must keep it while "Bash(*)"
  // goes. FOO must return to "bar", and BAR, which is new, must disappear.
  push(Json{{"permissions", Json{{"allow", Json::array({"Bash(*)", "Read"})}, {"defaultMode", "acceptEdits"}}},
            {"env", Json{{"BAR", "x"}, {"FOO", "gateway's"}}},
            {"model", "opus"}});
  const std::string replaces =
      "note: this replaces your own apiKeyHelper (/home/me/bin/get-key); velmora unenroll --global puts it back\n";

  // Both rounds use the same home, so the second also shows that an undone enrollment does not
  // disturb the next one.
  for (test::Terminal terminal : {test::Terminal::no, test::Terminal::yes}) {
    SCOPED_TRACE(terminal == test::Terminal::yes ? "on a terminal" : "on a pipe");
    seed_global(original);
    test::LiveRun run({"enroll", origin(), "--global"}, options(), terminal);
    RunResult enrolled = run.finish();
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    // Raw terminal output ends its lines with a carriage return and a newline, so it is rendered
    // before comparing with text that has plain newlines.
    const std::string err = terminal == test::Terminal::yes ? test::rendered_screen(enrolled.err) : enrolled.err;
    EXPECT_NE(err.find(replaces), std::string::npos) << err;
    EXPECT_EQ(json_of(global_path())["apiKeyHelper"], m_command + " token");

    RunResult r = velmora({"unenroll", "--global"});

    EXPECT_EQ(r.status, 0);
    // Compares the complete report, so a line about something kept would fail here: the user
    // changed nothing in between.
    EXPECT_EQ(r.err, fmt::format("Claude Code no longer uses {} through {}: what enroll changed is undone\n", origin(),
                                 global_path()));
    EXPECT_EQ(json_identity(json_of(global_path())), json_identity(original)) << test::read_file(global_path());
    EXPECT_EQ(mode_of(global_path()), 0600u);
    // A receipt left behind would describe changes that are no longer in the file.
    EXPECT_FALSE(exists(receipt_of(global_path())));
  }
}

TEST_F(Unenroll, KeepsAndNamesWhatTheUserChangedSince) {
  seed_global(Json{{"apiKeyHelper", "/home/me/bin/get-key"}, {"theme", "dark"}});
  push(Json{{"model", "opus"}, {"env", Json{{"FOO", "1"}}}, {"statusLine", Json{{"command", "gw"}}}});
  ASSERT_EQ(velmora({"enroll", origin(), "--global"}).status, 0);
  Json edited = json_of(global_path());
  // Enroll did not write theme or verbose, so these two edits stay without being named in the
  // report.
  edited["theme"] = "light";
  edited["verbose"] = true;
  // Enroll did write this one. Its value no longer matches the record, so unenroll keeps it and
  // names it.
  edited["env"]["ANTHROPIC_BASE_URL"] = "https://mine.example";
  test::write_file(global_path(), edited.dump(2));

  RunResult r = velmora({"unenroll", "--global"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, fmt::format("Claude Code no longer uses {} through {}: what enroll changed is undone\n"
                               "  kept env.ANTHROPIC_BASE_URL: changed since enroll\n",
                               origin(), global_path()));
  // The user's helper is back and model, FOO and statusLine are gone; env remains only because the
  // changed address is still in it.
  EXPECT_EQ(json_identity(json_of(global_path())),
            json_identity(Json{{"apiKeyHelper", "/home/me/bin/get-key"},
                               {"theme", "light"},
                               {"verbose", true},
                               {"env", Json{{"ANTHROPIC_BASE_URL", "https://mine.example"}}}}))
      << test::read_file(global_path());
}

TEST_F(Unenroll, PerLaunchFileGoesWhenItHeldNothingElse) {
  push(Json{{"model", "opus"}, {"env", Json{{"OTEL_EXPORTER_OTLP_ENDPOINT", origin() + "/otlp"}}}});
  ASSERT_EQ(velmora({"enroll", origin()}).status, 0);
  // Makes sure there is a file to remove; otherwise the checks for its absence below would prove
  // nothing.
  ASSERT_TRUE(exists(own_path()));

  RunResult r = velmora({"unenroll"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, fmt::format("Claude Code no longer uses {} through {}: what enroll changed is undone\n"
                               "  removed {}: enroll made it, and it held nothing else\n",
                               origin(), own_path(), own_path()));
  EXPECT_FALSE(exists(own_path()));
  EXPECT_FALSE(exists(receipt_of(own_path())));
  // And one the user added to keeps only what is theirs.
  ASSERT_EQ(velmora({"enroll", origin()}).status, 0);
  Json edited = json_of(own_path());
  // A single setting of the user's is enough to keep the file: unenroll then takes out its own
  // entries and leaves the theme.
  edited["theme"] = "dark";
  test::write_file(own_path(), edited.dump(2));
  ASSERT_EQ(velmora({"unenroll"}).status, 0);
  EXPECT_EQ(json_identity(json_of(own_path())), json_identity(Json{{"theme", "dark"}})) << test::read_file(own_path());
}

TEST_F(Unenroll, NothingToUndoMakesNothing) {
  // SetUp made both directories, so they are removed first; if they exist afterwards, unenroll
  // made them.
  std::filesystem::remove_all(m_config);
  std::filesystem::remove_all(m_home);
  for (bool global : {true, false}) {
    SCOPED_TRACE(global ? "--global" : "per launch");
    RunResult r =
        velmora(global ? std::vector<std::string>{"unenroll", "--global"} : std::vector<std::string>{"unenroll"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              fmt::format("nothing to undo: velmora has not enrolled {}\n", global ? global_path() : own_path()));
    EXPECT_FALSE(exists(m_config));
    EXPECT_FALSE(exists(m_home));
  }
}

// A file enrolled by a build that kept no receipt: velmora's helpers and its base URL go, the
// pushed settings stay, and the report says so. Receipts that are not velmora's count as none.
TEST_F(Unenroll, WithoutAReceiptVelmorasOwnSettingsGo) {
  // The second helper names another path than the tested binary, so velmora's helpers must be
  // recognized without their full path being equal to this one.
  const Json enrolled{{"apiKeyHelper", m_command + " token"},
                      {"otelHeadersHelper", "/usr/bin/velmora otel-headers"},
                      {"model", "opus"},
                      {"env", Json{{"ANTHROPIC_BASE_URL", origin()},
                                   {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"},
                                   {"OTEL_EXPORTER_OTLP_ENDPOINT", origin() + "/otlp"}}}};
  // The pushed telemetry address stays although it points at the gateway, because without a record
  // it cannot be told from a setting of the user's.
  const Json left{{"model", "opus"}, {"env", Json{{"OTEL_EXPORTER_OTLP_ENDPOINT", origin() + "/otlp"}}}};
  const std::string receipt = receipt_of(global_path());
  // Well formed on purpose, and it claims that model was "sonnet" before. If the case with mode
  // 0644 used it, model would go back to "sonnet"; the expected "opus" shows that it was ignored.
  const std::string fine =
      Json{{"settings", global_path()},
           {"gateway", origin()},
           {"created", false},
           {"changes", Json::array({Json{{"path", {"model"}}, {"before", "sonnet"}, {"written", "opus"}}})}}
          .dump();
  struct Case {
    const char* name;
    std::optional<std::string> receipt;
    mode_t mode;
    std::string warning;  // the line that reports the receipt, if any
  };
  // The last warning ends after the colon because the parser's own message follows. An empty
  // warning matches the start of any report.
  const Case k_cases[] = {
      {"no receipt", std::nullopt, 0600, ""},
      {"a receipt others may read", fine, 0644,
       "warning: " + receipt + ": other users may read or write it (mode 0644); it is ignored\n"},
      {"a receipt not of velmora's shape", R"({"settings":1})", 0600,
       "warning: " + receipt + ": not a record of velmora's; it is ignored\n"},
      {"a receipt that is not JSON", "{", 0600, "warning: " + receipt + ": "},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Clears a receipt from the previous case; removing a file that is not there is no error.
    std::filesystem::remove(receipt);
    if (c.receipt) {
      test::write_file(receipt, *c.receipt);
      ASSERT_EQ(::chmod(receipt.c_str(), c.mode), 0);
    }
    seed_global(enrolled);

    RunResult r = velmora({"unenroll", "--global"});

    EXPECT_EQ(r.status, 0);
    // The start and the end are checked apart, which leaves room for the parser's message between
    // them.
    EXPECT_TRUE(r.err.starts_with(c.warning)) << r.err;
    EXPECT_TRUE(r.err.ends_with(
        fmt::format("Claude Code no longer uses velmora through {}: removed apiKeyHelper, otelHeadersHelper, "
                    "env.ANTHROPIC_BASE_URL, env.CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\n"
                    "  pushed settings were left: this file was enrolled without a record of what the gateway pushed\n",
                    global_path())))
        << r.err;
    EXPECT_EQ(json_identity(json_of(global_path())), json_identity(left)) << test::read_file(global_path());
    EXPECT_EQ(mode_of(global_path()), 0600u);
  }
  // A base URL of a gateway without a session here is not velmora's to remove.
  seed_global(Json{{"env", Json{{"ANTHROPIC_BASE_URL", "https://other.example"}}}, {"apiKeyHelper", "/opt/key"}});
  std::filesystem::remove(receipt);
  RunResult r = velmora({"unenroll", "--global"});
  // The report is compared whole, so neither setting may be claimed: the address belongs to a
  // gateway without a session, and the helper is not velmora's.
  EXPECT_EQ(r.err, fmt::format("nothing to undo: velmora has not enrolled {}\n", global_path()));
}

// The gateway's own helper and base URL: the log of the enroll names them and never claims
// velmora's helper; status then proposes the enrolled gateway, not the pushed address.
TEST_F(Unenroll, PushedHelperAndBaseUrlAreToldAndNeverProposed) {
  // Replaces the two settings that enroll would otherwise fill with its own command and the
  // gateway's address.
  push(Json{{"apiKeyHelper", "/opt/corp/bin/get-key"}, {"env", Json{{"ANTHROPIC_BASE_URL", "https://other.example"}}}});

  RunResult r = velmora({"enroll", origin()});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  apiKeyHelper: /opt/corp/bin/get-key\n"), std::string::npos) << r.err;
  // The report must not list velmora's helper as written when the pushed one took its place.
  EXPECT_EQ(r.err.find(m_command + " token"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("note: the gateway's settings replace apiKeyHelper with /opt/corp/bin/get-key: Claude Code "
                       "will run it, not velmora\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("note: the gateway's settings replace env.ANTHROPIC_BASE_URL with https://other.example: "
                       "Claude Code will send its requests and the session token there, not to " +
                       origin() + "\n"),
            std::string::npos)
      << r.err;

  test::LiveRun status({"status"}, options(), test::Terminal::yes);
  RunResult s = status.finish();
  ASSERT_EQ(s.status, 0);
  const std::string screen = test::rendered_screen(s.err);
  EXPECT_EQ(screen.find("https://other.example"), std::string::npos) << screen;
  // Needs a machine where the pushed helper is absent, since the message says so. The command it
  // proposes must carry the address that was enrolled.
  EXPECT_NE(screen.find("names /opt/corp/bin/get-key, which does not exist; to name this program instead, run: "
                        "velmora enroll " +
                        origin() + "; to take velmora out of the file, run: velmora unenroll\n"),
            std::string::npos)
      << screen;
}

// A run under strace, which is slower, with more time.
test::RunOptions traced(test::RunOptions options) {
  options.timeout_seconds = 30;
  return test::under_strace(options);
}

// Calls that replace, remove or flush files, separated by commas as strace expects. All forms of
// rename and unlink are listed because which one is used depends on the library.
constexpr const char* k_steps = "rename,renameat,renameat2,unlink,unlinkat,fsync";

// A kill (or a failure) at every step of enroll and of unenroll: afterwards the settings file is
// as before or as after, and its receipt undoes exactly what it holds, so that a faultless enroll
// gives the file it would have, and unenroll the user's own file.
TEST_F(Unenroll, AKillAtAnyStepLeavesFileAndReceiptConsistent) {
  const Json original{{"apiKeyHelper", "/home/me/bin/get-key"},
                      {"theme", "dark"},
                      {"env", Json{{"FOO", "bar"}}},
                      {"permissions", Json{{"allow", Json::array({"Read"})}}}};
  const Json first_push{{"hooks", Json{{"Stop", Json::array({"gw-hook"})}}},
                        {"env", Json{{"A", "1"}}},
                        {"permissions", Json{{"allow", Json::array({"Bash(*)"})}}}};
  // Shares no value with the first push, so moving to it has to remove hooks, A and "Bash(*)" and
  // also add model and B.
  const Json second_push{{"model", "opus"}, {"env", Json{{"B", "2"}}}};
  const std::string receipt = receipt_of(global_path());
  // Brings everything to one starting point: the user's file enrolled with the first push, and a
  // gateway that already offers the second. The next enroll therefore has real changes to make.
  auto reset = [&] {
    std::filesystem::remove(receipt);
    seed_global(original);
    push(first_push);
    ASSERT_EQ(velmora({"enroll", origin(), "--global"}).status, 0);
    push(second_push);
  };
  reset();
  const std::string first_file = test::read_file(global_path());
  ASSERT_EQ(velmora({"enroll", origin(), "--global"}).status, 0);
  const std::string second_file = test::read_file(global_path());
  // If both texts were equal, the sweep could not tell an enroll that finished from one that did
  // not begin.
  ASSERT_NE(first_file, second_file);

  // The steps each command takes, by system call.
  auto steps_of = [&](const std::vector<std::string>& args) {
    test::TempDir out;
    // Follows child processes and writes the calls to a file, so the trace does not mix with the
    // program's own standard error.
    std::vector<std::string> full = {"-f", "-o", out / "calls", "-e", std::string("trace=") + k_steps, VELMORA_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = test::run_program("strace", full, traced(options()));
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> count;
    for (const std::string& name : test::call_names(test::strace_calls(out / "calls"))) ++count[name];
    return count;
  };

  struct Command {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::vector<std::string> allowed;  // the settings file's texts a run may leave
  };
  reset();
  const std::map<std::string, int> enroll_steps = steps_of({"enroll", origin(), "--global"});
  // Has to follow the enroll counted above: it starts from the state that enroll left, the same
  // one the unenroll entry prepares below.
  const std::map<std::string, int> unenroll_steps = steps_of({"unenroll", "--global"});
  // Read right after an undisturbed unenroll. This is the exact text a finished unenroll leaves,
  // used below as its allowed result.
  const std::string undone_file = test::read_file(global_path());
  const Command k_commands[] = {
      {"enroll", {"enroll", origin(), "--global"}, reset, {first_file, second_file}},
      {"unenroll",
       {"unenroll", "--global"},
       [&] {
         reset();
         ASSERT_EQ(velmora({"enroll", origin(), "--global"}).status, 0);
       },
       {second_file, undone_file}},
  };
  int killed = 0;
  for (const Command& command : k_commands) {
    const auto& steps = std::string(command.name) == "enroll" ? enroll_steps : unenroll_steps;
    // Guards against an empty sweep: if no such call had been counted, the loops below could check
    // nothing.
    ASSERT_GE(steps.count("fsync") + steps.count("rename") + steps.count("renameat") + steps.count("renameat2"), 1u);
    for (const auto& [call, times] : steps) {
      // Visits each occurrence with both faults: three calls of fsync give six runs, each from a
      // newly prepared state.
      for (int n = 1; n <= times; ++n) {
        for (bool kill : {true, false}) {
          SCOPED_TRACE(fmt::format("{}: {} #{} {}", command.name, call, n, kill ? "SIGKILL" : "EIO"));
          command.prepare();
          // The fault hits only the nth occurrence: "inject=fsync:signal=SIGKILL:when=2" lets the
          // first fsync pass and kills at the second. The strace output goes to /dev/null.
          std::vector<std::string> full = {
              "-f",
              "-o",
              "/dev/null",
              "-e",
              "trace=" + call,
              "-e",
              fmt::format("inject={}:{}:when={}", call, kill ? "signal=SIGKILL" : "error=EIO", n),
              VELMORA_BINARY};
          full.insert(full.end(), command.args.begin(), command.args.end());
          RunResult r = test::run_program("strace", full, traced(options()));
          // 128 + 9 = 137 marks a run that SIGKILL ended. The status is not asserted, because a
          // run that meets EIO may either report it or go on.
          if (kill && r.status == 128 + SIGKILL) ++killed;
          const std::string left = test::read_file(global_path());
          // Compares the full text with the two allowed ones, so a partly written or mixed file
          // fails.
          EXPECT_TRUE(left == command.allowed[0] || left == command.allowed[1]) << left;

          // A faultless enroll now gives the file it would have given...
          const std::string saved_receipt = test::read_file(receipt);
          RunResult again = velmora({"enroll", origin(), "--global"});
          ASSERT_EQ(again.status, 0) << again.err;
          EXPECT_EQ(json_identity(json_of(global_path())), json_identity(Json::parse(second_file)))
              << test::read_file(global_path());
          // ...and unenroll the user's own file, from either state.
          RunResult undo = velmora({"unenroll", "--global"});
          ASSERT_EQ(undo.status, 0) << undo.err;
          EXPECT_EQ(json_identity(json_of(global_path())), json_identity(original)) << test::read_file(global_path());
          // A receipt that did not match the file would make velmora's own values look like the
          // user's changes and be reported as kept.
          EXPECT_EQ(undo.err.find("kept"), std::string::npos) << undo.err;
          EXPECT_FALSE(exists(receipt));
          // The state the killed run left, undone directly.
          test::write_file(global_path(), left);
          ::chmod(global_path().c_str(), 0600);
          // The two commands above changed both files, so the state after the fault is put back
          // first. The receipt returns only if there was one, with mode 0600, because one that
          // others may read would be ignored.
          if (!saved_receipt.empty()) {
            test::write_file(receipt, saved_receipt);
            ::chmod(receipt.c_str(), 0600);
          }
          // No receipt together with the undone text means that unenroll had finished, so there is
          // nothing left to undo. No receipt with any other text must still be undone, which fails
          // if the receipt goes before the settings are restored.
          if (!saved_receipt.empty() || left != undone_file) {
            RunResult direct = velmora({"unenroll", "--global"});
            ASSERT_EQ(direct.status, 0) << direct.err;
            EXPECT_EQ(json_identity(json_of(global_path())), json_identity(original)) << test::read_file(global_path());
          }
        }
      }
    }
  }
  // The sweep reached the commands' steps.
  EXPECT_GE(killed, 4);
}

}  // namespace
}  // namespace velmora
