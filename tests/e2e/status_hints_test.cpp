// What status tells a person at a terminal after its report: an enrollment whose helper cannot
// run, an enrollment whose gateway has no session here, a session that ended for good. The
// report itself, on standard output, is the same as on a pipe, and a pipe gets no hint.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

// The expected hints below spell this URL out in their text, so a change here must be made there
// too.
constexpr const char* k_gw = "https://gw.example.com";

// Text of a settings file with just the two keys these cases need. Building it as JSON escapes
// whatever a helper command contains, so quoted commands can be passed as they are.
std::string settings_pointing(const std::string& helper, const std::string& base_url = k_gw) {
  return Json{{"apiKeyHelper", helper}, {"env", Json{{"ANTHROPIC_BASE_URL", base_url}}}}.dump();
}

TEST(StatusHints, NameWhatWillFailOnATerminalOnly) {
  test::TempDir dir;
  const std::string home = dir / "velmora";
  const std::string own = home + "/claude-settings.json";
  const std::string claude = dir / ".claude/settings.json";
  const std::string ours = test::binary_command() + " token";
  const std::string not_executable = dir / "velmora-copy";
  const std::string gone = dir / "removed/velmora";
  const std::string spaced = dir / "my bin/velmora";
  const std::string enroll_own = "; to name this program instead, run: velmora enroll https://gw.example.com\n";
  const std::string enroll_global =
      "; to name this program instead, run: velmora enroll --global https://gw.example.com; to take velmora out "
      "of the file, run: velmora unenroll --global\n";
  // A helper that names a velmora program: unenroll is one way out.
  const std::string enroll_own_or_undo =
      "; to name this program instead, run: velmora enroll https://gw.example.com; to take velmora out of the "
      "file, run: velmora unenroll\n";
  const std::string no_session =
      " points Claude Code at https://gw.example.com, which has no session here; to "
      "sign in, run: velmora login https://gw.example.com\n";
  const std::string ended =
      "hint: the session for https://gw.example.com has ended and cannot renew itself (no "
      "refresh token); to sign in again, run: velmora login https://gw.example.com\n";

  enum class Seeded { session, ended_for_good, ended_renewable, nothing, pending_deletion, keyring_unreachable };
  struct Case {
    const char* name;
    Seeded seeded;
    std::optional<std::string> own;  // settings files' text; nullopt: none
    std::optional<std::string> claude;
    std::string hints;  // all of standard error on the terminal
  };
  const Case k_cases[] = {
      {"helper and session in order", Seeded::session, settings_pointing(ours), settings_pointing(ours), ""},
      {"the program the helper names was removed", Seeded::session, settings_pointing(gone + " token"), std::nullopt,
       "hint: apiKeyHelper in " + own + " names " + gone + ", which does not exist" + enroll_own_or_undo},
      {"a quoted path, in Claude Code's settings", Seeded::session, std::nullopt,
       settings_pointing("'" + spaced + "' token"),
       "hint: apiKeyHelper in " + claude + " names " + spaced + ", which does not exist" + enroll_global},
      {"a file that may not be run", Seeded::session, settings_pointing(not_executable + " token"), std::nullopt,
       "hint: apiKeyHelper in " + own + " names " + not_executable + ", which is not executable" + enroll_own},
      {"a bare name not on PATH", Seeded::session, settings_pointing("velmora-nowhere token"), std::nullopt,
       "hint: apiKeyHelper in " + own + " names velmora-nowhere, which is not on PATH" + enroll_own},
      {"enrolled, but no session here (after logout --all)", Seeded::nothing, settings_pointing(ours),
       settings_pointing(ours), "hint: " + own + no_session + "hint: " + claude + no_session},
      {"both wrong at once", Seeded::nothing, settings_pointing(gone + " token"), std::nullopt,
       "hint: apiKeyHelper in " + own + " names " + gone + ", which does not exist" + enroll_own_or_undo +
           "hint: " + own + no_session},
      {"another program's helper needs no session", Seeded::nothing, settings_pointing("/bin/sh -c 'echo key'"),
       std::nullopt, ""},
      {"a session that ended with no refresh token", Seeded::ended_for_good, std::nullopt, std::nullopt, ended},
      {"a session that ended but renews itself", Seeded::ended_renewable, settings_pointing(ours), std::nullopt, ""},
      {"an older entry recorded for deletion", Seeded::pending_deletion, std::nullopt, std::nullopt,
       "hint: the next sign-out or renewal that reaches the OS secure store holding it (velmora (" + home +
           ")) removes the older session of https://gw.example.com\n"},
      {"a session in a keyring this shell does not reach", Seeded::keyring_unreachable, std::nullopt, std::nullopt,
       "hint: no keyring answers on this session bus: start one (dbus-run-session, then gnome-keyring-daemon "
       "--unlock), or sign in again with the session kept in the file: VELMORA_STORAGE=file velmora login "
       "https://gw.example.com\n"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(dir / ".claude");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dir / ".claude");
    test::write_file(not_executable, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
    if (c.own) test::write_file(own, *c.own);
    if (c.claude) test::write_file(claude, *c.claude);
    const uint64_t now = test::unix_now();
    const bool ended_at_all = c.seeded == Seeded::ended_for_good || c.seeded == Seeded::ended_renewable;
    const std::optional<std::string> refresh =
        c.seeded == Seeded::ended_for_good ? std::nullopt : std::optional<std::string>("r");
    if (c.seeded == Seeded::keyring_unreachable)
      test::write_credentials(home, test::credentials_text(k_gw, Json{{k_gw, test::slot_in_keyring()}}));
    else if (c.seeded == Seeded::pending_deletion)
      test::write_credentials(home, Json{{"current", k_gw},
                                         {"sessions",
                                          {{k_gw, test::slot_in_file(test::session_record(
                                                      test::make_jwt_for_email("a@example.com"), "r",
                                                      "https://gw.example.com/token", now - 60, now + 3630))}}},
                                         {"pending_deletions", {{k_gw, "velmora (" + home + ")"}}}}
                                        .dump(2));
    else if (c.seeded != Seeded::nothing)
      test::write_credentials(
          home,
          test::credentials_text(
              k_gw, Json{{k_gw, test::slot_in_file(test::session_record(
                                    test::make_jwt_for_email("a@example.com"), refresh, "https://gw.example.com/token",
                                    now - 7200, ended_at_all ? now - 60 : now + 7230))}}));
    // No bus: a keyring slot cannot be read.
    const test::RunOptions options = test::run_options(
        dir.path(), {{"VELMORA_HOME", home}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}});

    test::LiveRun run({"status"}, options, test::Terminal::yes);
    test::RunResult r = run.finish();
    test::RunResult piped = test::run_velmora({"status"}, options);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::rendered_screen(r.err), c.hints);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(r.out, piped.out);
    EXPECT_NE(piped.out.find("sessions: " + home + "/credentials.json\n"), std::string::npos) << piped.out;
  }
}

}  // namespace
}  // namespace velmora
