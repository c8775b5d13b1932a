// The sign-in screen as a person meets it when things are not ideal: a browser launcher that
// gives up at once, and a narrow terminal. Standard error is a pseudo-terminal; the same runs on
// pipes show that nothing changes there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/text/qr_code.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using test::default_link;
using test::FakeGateway;
using test::json_answer;
using test::LiveRun;
using test::RunResult;
using test::sign_in_lines;
using test::TempDir;
using test::Terminal;

constexpr const char* k_opened = "(opened in your browser)\n";

test::FakeAnswer pending() { return json_answer(Json{{"error", "authorization_pending"}}, 400); }

// A sign-in that stays waiting: the gateway asks for polls 30 s apart and answers each pending.
void keep_waiting(FakeGateway& gw) {
  Json device = gw.default_device_authorization();
  device["interval"] = 30;
  gw.answer("/device", json_answer(device));
  gw.answer("/token", pending());
}

// Lines of `text` ("\n" ends each).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Characters in `line` (UTF-8).
size_t columns_of(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// The quiet zone of a drawn code as seen on the screen, in modules: above the first dark
// module, left of it and right of the last one on that row (the finder patterns' top corners).
struct QuietZone {
  int top = 0, left = 0, right = 0;
};

QuietZone quiet_zone_of(const std::vector<std::string>& lines) {
  QuietZone q;
  for (const std::string& line : lines) {
    if (line.find_first_not_of(' ') == std::string::npos) {
      q.top += 2;
      continue;
    }
    q.left = static_cast<int>(line.find_first_not_of(' '));
    q.right = static_cast<int>(line.size() - 1 - line.find_last_not_of(' '));
    // A lower half block first: the row's top half is still quiet.
    if (line.compare(line.find_first_not_of(' '), 3, "\u2584") == 0) q.top += 1;
    break;
  }
  return q;
}

// A launcher in `home` that runs `body` (a shell script body), for BROWSER.
std::string launcher(const TempDir& home, const std::string& name, const std::string& body) {
  std::string path = home / name;
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(TerminalSignIn, ABrowserThatCannotOpenLeavesTheLinkAndTheQrCode) {
  struct Case {
    const char* name;
    std::string browser;  // BROWSER, or a script body for a launcher made in the home
    bool script;
    std::string reason;   // after "(could not open your browser: "
    bool opened_on_pipe;  // what a pipe has always been told
  };
  TempDir bin;
  const std::string missing = bin / "no-such-launcher";
  const std::string failing = bin / "no-display";
  const Case k_cases[] = {
      {"BROWSER=false", "false", false, "false exited with status 1", true},
      {"a launcher with nothing to hand the link to", "exit 3", true, failing + " exited with status 3", true},
      {"a launcher killed at once", "kill -TERM $$", true, failing + " was ended by signal 15", true},
      {"a launcher that is not there", missing, false, missing + " was not found", false},
      {"a launcher that may not be run", "exit 0", true, failing + " is not executable", false},
  };
  FakeGateway gw;
  const std::string head = sign_in_lines(default_link(gw));
  const std::string tail = "Signed in to " + gw.origin() + " as user@example.com\n";
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    const std::string browser = c.script ? launcher(bin, "no-display", c.browser) : c.browser;
    if (c.reason.ends_with("is not executable")) {
      ASSERT_EQ(::chmod(browser.c_str(), 0644), 0);
    }
    TempDir home;
    gw.answer_sequence("/token", {json_answer(gw.default_tokens())});
    LiveRun run({"login", gw.origin()}, test::file_store_run(home, {{"BROWSER", browser}}), Terminal::yes);
    RunResult r = run.finish();
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string screen = test::rendered_screen(r.err);
    const std::string said = head + "(could not open your browser: " + c.reason + ")\n";
    ASSERT_TRUE(screen.starts_with(said)) << screen;
    ASSERT_TRUE(screen.ends_with(tail)) << screen;
    EXPECT_EQ(screen.find("opened in your browser"), std::string::npos) << screen;
    // The code follows, drawn black on white.
    auto code = lines_of(screen.substr(said.size(), screen.size() - said.size() - tail.size()));
    EXPECT_GE(code.size(), 10u) << screen;
    EXPECT_NE(r.err.find("\x1b[30;107m"), std::string::npos);

    TempDir plain;
    gw.answer_sequence("/token", {json_answer(gw.default_tokens())});
    RunResult piped = test::run_velmora({"login", gw.origin()}, test::file_store_run(plain, {{"BROWSER", browser}}));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, head + (c.opened_on_pipe ? k_opened : "") + tail);
  }
}

// A terminal of type "dumb" (an editor's shell buffer) cannot move the cursor or show colours:
// it gets the plain lines a pipe gets and one more with the code's lifetime, and no waiting line
// or QR code, which an ordinary terminal does get for the same sign-in.
TEST(TerminalSignIn, ADumbTerminalGetsNoWaitingLineOrQrCode) {
  FakeGateway gw;
  const std::string plain = sign_in_lines(default_link(gw)) +
                            "Waiting for confirmation \u2014 the code expires in 10m; Ctrl-C cancels\n"
                            "Signed in to " +
                            gw.origin() + " as user@example.com\n";
  for (const char* term : {"dumb", "xterm"}) {
    SCOPED_TRACE(term);
    TempDir home;
    gw.answer_sequence("/token", {json_answer(gw.default_tokens())});
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home, {{"TERM", term}}), Terminal::yes);
    RunResult r = run.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::string(term) == "dumb") {
      EXPECT_EQ(test::rendered_screen(r.err), plain);
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("\x1b[30;107m"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Waiting for confirmation"), std::string::npos) << r.err;
    }
  }
}

TEST(TerminalSignIn, ALauncherStillRunningAfterASecondCountsAsOpened) {
  FakeGateway gw;
  TempDir home;
  const std::string browser = launcher(home, "slow-browser", "sleep 3");
  gw.answer_sequence("/token", {json_answer(gw.default_tokens())});
  LiveRun run({"login", gw.origin()}, test::file_store_run(home, {{"BROWSER", browser}}), Terminal::yes);
  RunResult r = run.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  // No code: the page is on its way to the browser.
  EXPECT_EQ(test::rendered_screen(r.err),
            sign_in_lines(default_link(gw)) + k_opened + "Signed in to " + gw.origin() + " as user@example.com\n");
}

TEST(TerminalSignIn, NarrowTerminalKeepsTheCountdownAndTheQuietZone) {
  struct Case {
    unsigned short columns;
    const char* waiting;  // the waiting line's form after its countdown
    bool cut;             // only the start of that form fits
  };
  const Case k_cases[] = {
      {40, " left to confirm \u2014 Ctrl-C cancels", false},
      {30, " left \u2014 Ctrl-C cancels", false},
      {12, " left", false},
      {8, " left", true},
  };
  FakeGateway gw;
  const std::string head = sign_in_lines(default_link(gw));
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.columns);
    TempDir home;
    gw.answer_sequence("/token", {pending(), json_answer(gw.default_tokens())});
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), Terminal::yes, c.columns);
    RunResult r = run.finish();
    ASSERT_EQ(r.status, 0) << r.err;

    // Every waiting line shows the countdown, within one row short of the last column.
    const std::string waiting = std::string(c.waiting);
    size_t seen = 0;
    for (size_t at = r.err.find("\r\x1b[K"); at != std::string::npos; at = r.err.find("\r\x1b[K", at + 1)) {
      size_t end = r.err.find_first_of("\r\n", at + 4);
      std::string line = r.err.substr(at + 4, end - at - 4);
      if (line.empty() || line.starts_with("Signed in")) continue;
      ++seen;
      EXPECT_LE(columns_of(line), c.columns - 1u) << line;
      std::smatch countdown;
      ASSERT_TRUE(std::regex_search(line, countdown, std::regex("^[0-9]+:[0-9]{2}"))) << line;
      const std::string rest = countdown.suffix();
      if (c.cut) {
        EXPECT_EQ(columns_of(line), c.columns - 1u) << line;
        EXPECT_TRUE(waiting.starts_with(rest)) << line;
      } else {
        EXPECT_EQ(rest, waiting) << line;
      }
    }
    EXPECT_GE(seen, 1u) << r.err;

    // The code of 29 modules is drawn where it fits with a quiet zone a scanner reads (four
    // modules from 40 columns on); on a narrower terminal one line says how wide it must be.
    const std::string screen = test::rendered_screen(r.err);
    ASSERT_TRUE(screen.starts_with(head)) << screen;
    auto code = lines_of(screen.substr(head.size(), screen.find("Signed in") - head.size()));
    ASSERT_FALSE(code.empty()) << screen;
    if (c.columns < 33) {
      EXPECT_EQ(code,
                std::vector<std::string>{"(the QR code of the link needs a terminal 33 columns wide; this one has " +
                                         std::to_string(c.columns) + ")"})
          << screen;
      EXPECT_EQ(r.err.find("\x1b[30;107m"), std::string::npos) << screen;
      continue;
    }
    const int size = static_cast<int>(columns_of(code.front()));
    const QuietZone q = quiet_zone_of(code);
    EXPECT_EQ(q.left, q.top);
    EXPECT_EQ(q.right, q.top);
    EXPECT_EQ(q.top, quiet_zone_for(size - 2 * q.left, c.columns)) << screen;
    if (c.columns >= 40) {
      EXPECT_EQ(q.top, 4) << screen;
    }
  }
}

// A long link on a 36-column pane: no block of the code at all (a wrapped code cannot be
// scanned), one line with the width it needs; at 120 columns the code is drawn.
TEST(TerminalSignIn, ALongLinkIsDrawnOnlyWhereItFits) {
  FakeGateway gw;
  const std::string link = gw.url("/activate?user_code=WDJB-MJHT&tenant=" + std::string(60, 't'));
  Json device = gw.default_device_authorization();
  device["verification_uri_complete"] = link;
  gw.answer("/device", json_answer(device));
  const char* k_blocks[] = {"\u2580", "\u2584", "\u2588", "\x1b[30;107m"};
  for (unsigned short columns : {36, 120}) {
    SCOPED_TRACE(columns);
    TempDir home;
    gw.answer_sequence("/token", {json_answer(gw.default_tokens())});
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), Terminal::yes, columns);
    RunResult r = run.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string screen = test::rendered_screen(r.err);
    const std::string head = sign_in_lines(link);
    ASSERT_TRUE(screen.starts_with(head)) << screen;
    auto between = lines_of(screen.substr(head.size(), screen.find("Signed in") - head.size()));
    if (columns == 36) {
      for (const char* block : k_blocks) EXPECT_EQ(r.err.find(block), std::string::npos) << block;
      ASSERT_EQ(between.size(), 1u) << screen;
      EXPECT_TRUE(std::regex_match(
          between.front(),
          std::regex(R"(\(the QR code of the link needs a terminal ([0-9]+) columns wide; this one has 36\))")))
          << screen;
      const int needed = std::stoi(between.front().substr(between.front().find("terminal ") + 9));
      EXPECT_GT(needed, 36);
      EXPECT_LE(needed, 120);
    } else {
      EXPECT_NE(r.err.find("\x1b[30;107m"), std::string::npos) << screen;
      EXPECT_GE(between.size(), 20u) << screen;
      for (const std::string& row : between) EXPECT_LE(columns_of(row), 120u) << row;
      EXPECT_EQ(quiet_zone_of(between).top, 4) << screen;
    }
  }
}

// A link that is not opened for safety, though the browser works: a person is told why, and no
// code of it is drawn; a pipe gets the link lines alone, as it always did.
TEST(TerminalSignIn, ALinkNotOpenedSaysWhy) {
  struct Case {
    const char* link;
    const char* reason;
  };
  const Case k_cases[] = {
      {"https://gw.example%2Factivate@login.example/activate", "the link has a user name in it"},
      {"https://:secret@login.example/activate", "the link has a password in it"},
      {"http://login.example/activate?user_code=WDJB-MJHT", "plain http to another host"},
      {"ftp://login.example/activate", "the link is not an http or https address"},
      {"file:///etc/passwd", "the link is not a web address"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.link);
    FakeGateway gw;
    Json device = gw.default_device_authorization();
    device["verification_uri_complete"] = c.link;
    gw.answer("/device", json_answer(device));
    const std::string head = sign_in_lines(c.link);
    const std::string tail = "Signed in to " + gw.origin() + " as user@example.com\n";
    for (Terminal terminal : {Terminal::yes, Terminal::no}) {
      SCOPED_TRACE(terminal == Terminal::yes ? "terminal" : "pipe");
      TempDir home;
      test::RecordingBrowser browser(home);
      gw.answer_sequence("/token", {pending(), json_answer(gw.default_tokens())});
      LiveRun run({"login", gw.origin()}, test::file_store_run(home, {{"BROWSER", browser.program()}}), terminal);
      RunResult r = run.finish();
      ASSERT_EQ(r.status, 0) << r.err;
      if (terminal == Terminal::yes) {
        // Each of these links is on another host than the gateway's, which its own line says.
        const std::string elsewhere =
            std::string_view(c.link).starts_with("file:")
                ? ""
                : "note: this link is on login.example, not on the gateway's host 127.0.0.1\n";
        EXPECT_EQ(test::rendered_screen(r.err), head + elsewhere + "(not opened: " + c.reason + ")\n" + tail);
        EXPECT_EQ(r.err.find("\x1b[30;107m"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err, head + tail);
      }
      EXPECT_FALSE(browser.recorded(std::chrono::milliseconds(200)).has_value());
    }
  }
}

// A window made narrower while the sign-in waits: the line, which the terminal may have wrapped
// over several rows, is cleared from its start to the end of the screen at once, and drawn anew
// at the new width.
TEST(TerminalSignIn, AResizeClearsTheWaitingLineAndDrawsItAnew) {
  FakeGateway gw;
  keep_waiting(gw);
  TempDir home;
  LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), Terminal::yes, 80);
  ASSERT_TRUE(run.wait_for("Waiting for confirmation", std::chrono::seconds(20))) << run.err();
  const size_t before = run.err().size();
  run.resize(30);
  ASSERT_TRUE(run.wait_for("\r\x1b[J", std::chrono::seconds(3))) << run.err();
  const size_t cleared = run.err().find("\r\x1b[J");
  EXPECT_GE(cleared, before);
  // Then the line as a 30-column terminal takes it, the cursor back at its start.
  ASSERT_TRUE(run.wait_for(" left \u2014 Ctrl-C cancels\r", std::chrono::seconds(3))) << run.err();
  const std::string redrawn = run.err().substr(cleared + 4);
  ASSERT_TRUE(redrawn.starts_with("\r\x1b[K")) << redrawn;
  const std::string line = redrawn.substr(4, redrawn.find('\r', 4) - 4);
  EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+:[0-9]{2} left \u2014 Ctrl-C cancels"))) << line;
  EXPECT_LE(columns_of(line), 29u) << line;
  run.type("\x03");
  RunResult r = run.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(test::rendered_screen(r.err).ends_with("\nvelmora: sign-in cancelled\n")) << r.err;
}

// A terminal that rewraps its lines when made narrower, as tmux does: after the resize no row
// holds a piece of the old waiting line, and the new one fits the new width.
TEST(TerminalSignIn, AResizedTmuxPaneKeepsNoPieceOfTheWaitingLine) {
  FakeGateway gw;
  keep_waiting(gw);
  TempDir home;
  const std::string socket = home / "tmux.sock";
  const test::RunOptions options = test::file_store_run(home, {{"TERM", "xterm"}});
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket, "-f", "/dev/null"});
    return test::run_program("tmux", args, options);
  };
  RunResult started =
      tmux({"new-session", "-d", "-x", "80", "-y", "24", VELMORA_BINARY, "login", gw.origin(), "--no-browser"});
  ASSERT_EQ(started.status, 0) << "tmux is needed here (Debian package tmux): " << started.err;
  auto pane = [&] { return tmux({"capture-pane", "-p"}).out; };
  const bool waiting = test::wait_until([&] { return pane().find("Waiting for confirmation") != std::string::npos; },
                                        std::chrono::seconds(20), "the waiting line");
  EXPECT_TRUE(waiting) << pane();
  if (waiting) {
    EXPECT_EQ(tmux({"resize-window", "-x", "30", "-y", "24"}).status, 0);
    const std::regex redrawn("(^|\n)[0-9]+:[0-9]{2} left \u2014 Ctrl-C cancels *(\n|$)");
    const bool drawn_anew = test::wait_until(
        [&] {
          const std::string shown = pane();
          return std::regex_search(shown, redrawn) && shown.find("confirmation") == std::string::npos &&
                 shown.find("expires in") == std::string::npos;
        },
        std::chrono::seconds(5), "the waiting line drawn anew");
    EXPECT_TRUE(drawn_anew) << pane();
  }
  tmux({"kill-server"});
}

}  // namespace
}  // namespace velmora
