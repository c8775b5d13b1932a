// What a person at a terminal sees: the waiting line while the sign-in polls, the QR code of
// the link, Ctrl-C, and the hint after a failure. Each run's standard error is a
// pseudo-terminal opened by the test; the same runs on pipes show that nothing is added there.

#include "support/terminal.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/test_tls.hpp"
#include "support/tinyproxy.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::default_link;
using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::LiveRun;
using test::RunOptions;
using test::RunResult;
using test::sign_in_lines;
using test::TempDir;
using test::Terminal;

// Path of the discovery document, the first thing a login asks the gateway for. Tests answer it
// with silence, a delay, HTML or a 404, and build the expected error texts from it.
constexpr const char* k_discovery = "/.well-known/oauth-authorization-server";
// Stops just before the countdown's digits, so one constant matches the line whatever time is left
// on it.
constexpr const char* k_waiting = "Waiting for confirmation \u2014 the code expires in ";

// In the device flow a 400 with authorization_pending is not a failure: it tells the client to
// sleep one interval and poll again.
FakeAnswer pending() { return json_answer(Json{{"error", "authorization_pending"}}, 400); }

// Works on a copy of the default device answer and replaces one member, so the user code, links
// and lifetime stay those that sign_in_lines(default_link(gw)) expects.
Json device_with(const FakeGateway& gw, const char* member, const Json& value) {
  Json d = gw.default_device_authorization();
  d[member] = value;
  return d;
}

// The countdowns of the waiting lines in `err`, in order ("10:00", "9:59", ...), each drawn
// from the start of a cleared line.
std::vector<std::string> countdowns(const std::string& err) {
  std::vector<std::string> out;
  // The carriage return and erase sequence are part of the pattern on purpose: a countdown written
  // without clearing its row first is not counted, and the size check in the caller then fails.
  const std::regex line(
      "\r\x1b\\[KWaiting for confirmation \u2014 the code expires in ([0-9]+:[0-9]{2}); Ctrl-C cancels");
  // Group 1 is the time alone, such as "9:59", without the words around it.
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Takes the form that countdowns() captures, with a colon in it: "9:59" gives 9 * 60 + 59 = 599.
int seconds_of(const std::string& countdown) {
  auto colon = countdown.find(':');
  return std::stoi(countdown.substr(0, colon)) * 60 + std::stoi(countdown.substr(colon + 1));
}

// The raw bytes show that each line was drawn and then erased; the rendered screen shows what a
// person is left with. Both are needed, since a finished screen cannot tell whether a waiting line
// was ever there.
TEST(TerminalEndToEnd, WaitingLineCountsDownAndIsErasedBeforeTheReport) {
  FakeGateway gw;
  TempDir home;
  test::RecordingBrowser browser(home);
  // Three polls a second apart before the approval.
  gw.answer_sequence("/token", {pending(), pending(), pending(), json_answer(gw.default_tokens())});
  LiveRun run({"login", gw.origin()}, test::file_store_run(home, {{"BROWSER", browser.program()}}), Terminal::yes);
  RunResult r = run.finish();
  ASSERT_EQ(r.status, 0) << r.err;

  auto shown = countdowns(r.err);
  // Fatal, because front() and back() below need a list that is not empty.
  ASSERT_GE(shown.size(), 3u) << r.err;
  // 600 seconds from the device answer, read within the second it came or the next.
  EXPECT_GE(seconds_of(shown.front()), 599) << shown.front();
  EXPECT_LE(seconds_of(shown.front()), 600) << shown.front();
  // Equal neighbours are allowed: the line may be drawn twice within the same second. Only a
  // countdown that goes up is an error.
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_LE(seconds_of(shown[i]), seconds_of(shown[i - 1])) << r.err;
  EXPECT_LT(seconds_of(shown.back()), 600) << "the countdown never moved:\n" << r.err;
  // The last waiting line is cleared and the report takes its place.
  auto last = r.err.rfind(k_waiting);
  // The search starts at the last waiting line, so an earlier erase cannot satisfy it. The
  // terminal turns each "\n" into "\r\n", which is why the raw text ends that way and the rendered
  // screen below does not.
  auto report = r.err.find("\r\x1b[KSigned in to " + gw.origin() + " as user@example.com\r\n", last);
  EXPECT_NE(report, std::string::npos) << r.err;
  // What stays on the screen: the lines of today and nothing of the waiting line.
  EXPECT_EQ(test::rendered_screen(r.err), sign_in_lines(default_link(gw)) + "(opened in your browser)\nSigned in to " +
                                              gw.origin() + " as user@example.com\n");
}

// libqrencode as the test reads it, to compare the drawing with the code it stands for.
struct QrLibrary {
  // Has to keep the member order and types of the library's own QRcode struct, because the library
  // allocates and fills it and the test only reads it through this declaration.
  struct Code {
    int version;
    int width;
    unsigned char* data;
  };
  // The two ints are the symbol version and the error correction level; the library declares the
  // level as an enum.
  Code* (*encode)(const char*, int, int) = nullptr;
  void (*free)(Code*) = nullptr;
  bool loaded = false;

  QrLibrary() {
    // Loaded at run time rather than linked, so the test program still starts on a machine without
    // the library and only the test that needs it fails, with a message naming the package.
    void* lib = dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    encode = reinterpret_cast<Code* (*)(const char*, int, int)>(dlsym(lib, "QRcode_encodeString8bit"));
    free = reinterpret_cast<void (*)(Code*)>(dlsym(lib, "QRcode_free"));
    // Both symbols must be found: a code that can be made but not released is of no use to the
    // test.
    loaded = encode && free;
  }
};

// The modules that half-block lines stand for: two rows per line, dark where a block is drawn.
std::vector<std::vector<bool>> modules_of(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      // Each of the block characters takes three bytes in UTF-8, so the index moves by three here
      // and by one for a space.
      std::string glyph = line.substr(i, 3);
      top.push_back(glyph == "\u2588" || glyph == "\u2580");
      bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
      i += 3;
    }
    // Line n of the drawing becomes rows 2n and 2n + 1.
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(TerminalEndToEnd, QrCodeOfTheLinkWhenNoBrowserIsOpened) {
  QrLibrary qr;
  ASSERT_TRUE(qr.loaded) << "libqrencode4 is not installed here: the QR code of the sign-in link needs it";
  FakeGateway gw;
  TempDir home;
  // One pending answer first, so that the sign-in really waits, with the code on the screen,
  // before it is approved.
  gw.answer_sequence("/token", {pending(), json_answer(gw.default_tokens())});
  LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), Terminal::yes);
  RunResult r = run.finish();
  ASSERT_EQ(r.status, 0) << r.err;

  // Between the link lines and the report: the code, drawn black on white.
  const std::string screen = test::rendered_screen(r.err);
  const std::string head = sign_in_lines(default_link(gw));
  const std::string tail = "Signed in to " + gw.origin() + " as user@example.com\n";
  ASSERT_TRUE(screen.starts_with(head)) << screen;
  ASSERT_TRUE(screen.ends_with(tail)) << screen;
  std::vector<std::string> lines;
  // What is left after cutting head and tail is the drawing alone; a waiting line that was not
  // erased would show up here as extra text and break the comparison. The two asserts above make
  // sure both parts are there to cut.
  std::string drawn = screen.substr(head.size(), screen.size() - head.size() - tail.size());
  for (size_t at = 0; at < drawn.size();) {
    auto nl = drawn.find('\n', at);
    lines.push_back(drawn.substr(at, nl - at));
    at = nl + 1;
  }
  // Looked for in the raw output, because the colours are gone from the rendered text. Setting
  // both colours keeps the dark modules dark on a terminal with a dark theme too.
  EXPECT_NE(r.err.find("\x1b[30;107m"), std::string::npos);

  // Version 0 lets the library choose the smallest symbol that holds the link, and level 0 is its
  // lowest error correction. The program's drawing must come from the same choices, since another
  // version or level gives other modules.
  auto* code = qr.encode(default_link(gw).c_str(), 0, 0);
  ASSERT_NE(code, nullptr);
  // The four modules of quiet zone a scanner expects: 80 columns hold them.
  const int quiet = 4, size = code->width + 2 * quiet;
  auto rows = modules_of(lines);
  // Two module rows share a line, rounded up. A code 29 modules wide has size 29 + 8 = 37 and
  // needs 19 lines; these give 38 rows, and the last one, mere padding, is not compared.
  ASSERT_EQ(lines.size(), static_cast<size_t>((size + 1) / 2)) << drawn;
  for (int y = 0; y < size; ++y) {
    // The width is checked before any module of the row is read, so a short row ends the test
    // instead of being read past its end.
    ASSERT_EQ(rows[static_cast<size_t>(y)].size(), static_cast<size_t>(size)) << "row " << y << "\n" << drawn;
    for (int x = 0; x < size; ++x) {
      bool inside = y >= quiet && x >= quiet && y < quiet + code->width && x < quiet + code->width;
      // The library stores one byte per module, row by row, with the lowest bit set for dark. With
      // a quiet zone of 4, screen module (4,4) is data[0]. Testing inside first keeps the index
      // within the array; outside it the module must be light.
      bool want = inside && (code->data[(y - quiet) * code->width + (x - quiet)] & 1);
      ASSERT_EQ(rows[static_cast<size_t>(y)][static_cast<size_t>(x)], want) << "module " << x << "," << y;
    }
  }
  // The code was allocated by the library, so it goes back through the library's own function, not
  // delete or free.
  qr.free(code);

  // Not on a pipe, and not when the browser showed the page (the previous test).
  TempDir plain;
  RunResult piped = test::run_velmora({"login", gw.origin(), "--no-browser"}, test::file_store_run(plain));
  // Exact equality: a waiting line, a drawn code or a single escape sequence on the pipe would
  // fail it.
  EXPECT_EQ(piped.err, head + tail);
}

TEST(TerminalEndToEnd, CtrlCCancelsTheWaitAndStoresNothing) {
  struct Case {
    const char* name;
    Terminal terminal;
  };
  for (const Case& c : {Case{"Ctrl-C at the terminal", Terminal::yes}, Case{"SIGINT, no terminal", Terminal::no}}) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    // A long interval: the cancel must cut the sleep short, not wait for the next poll.
    gw.answer("/device", json_answer(device_with(gw, "interval", 30)));
    // Every poll would be answered pending, so nothing but the cancel can end this run.
    gw.answer("/token", pending());
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), c.terminal);
    // Cancelling before this text appears would test an earlier stage. A pipe gets no waiting
    // line, so there the last of the link lines is the sign that the wait is about to begin.
    ASSERT_TRUE(run.wait_for(c.terminal == Terminal::yes ? k_waiting : "Confirm code WDJB-MJHT\n", 20s)) << run.err();
    auto pressed = std::chrono::steady_clock::now();
    // At the terminal the test types the byte that Ctrl-C sends, 0x03, and the terminal makes the
    // signal of it; without a terminal the signal is sent directly.
    if (c.terminal == Terminal::yes)
      run.type("\x03");
    else
      run.send(SIGINT);
    RunResult r = run.finish(20s);
    // Well under the interval of 30 s, so a run that slept to the next poll before noticing the
    // cancel would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
    // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    if (c.terminal == Terminal::yes)
      EXPECT_TRUE(test::rendered_screen(r.err).ends_with("\nvelmora: sign-in cancelled\n")) << r.err;
    else
      EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + "velmora: sign-in cancelled\n");
    EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
    // The first poll comes only after a full interval, so a cancel within the first 30 s must
    // leave the token endpoint untouched.
    EXPECT_TRUE(gw.requests_to("/token").empty());
  }
}

// SIGINT is held back during a request, yet a poll the gateway leaves hanging must not keep
// the sign-in alive until the request's time limit.
TEST(TerminalEndToEnd, CtrlCEndsAPollTheGatewayLeavesHanging) {
  // The two answers stall at different points: one before any of the answer is sent, the other in
  // the middle of the body. Both delays of 60 s outlast the request's limit, so the gateway never
  // rescues the run.
  FakeAnswer no_status = pending();
  no_status.delay = 60s;
  FakeAnswer half_body = pending();
  half_body.body_delay = 60s;
  struct Case {
    const char* name;
    FakeAnswer stalled;
  };
  for (const Case& c : {Case{"no status line yet", no_status}, Case{"half the body sent", half_body}}) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    // A short interval brings the first poll on quickly; here the poll has to be under way, where
    // the test above wants to be asleep before it.
    gw.answer("/device", json_answer(device_with(gw, "interval", 1)));
    gw.answer("/token", c.stalled);
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), Terminal::no);
    // The gateway has recorded the request and is holding its answer back, so the signal lands
    // inside the poll and not in the sleep before it.
    ASSERT_TRUE(test::wait_until([&] { return !gw.requests_to("/token").empty(); }, 20s, "the first poll"))
        << run.err();
    auto pressed = std::chrono::steady_clock::now();
    run.send(SIGINT);
    // Longer than the request's own limit, so a cancel that is ignored shows up as a failed time
    // check below and not as a run that had to be given up.
    RunResult r = run.finish(60s);
    // The request's own limit is 30 s; the cancel comes well before it.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + "velmora: sign-in cancelled\n");
    EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
  }
}

// A gateway that keeps silent: within two seconds the terminal names it, and Ctrl-C ends the
// wait with 130 instead of the 30-second limit; a slow answer takes the line back with it. A
// pipe gets nothing of it and SIGINT ends the run as it always did.
TEST(TerminalEndToEnd, ASilentGatewayIsNamedAndCtrlCEndsTheWait) {
  FakeGateway gw;
  FakeAnswer silent = json_answer(gw.default_discovery());
  silent.delay = 60s;
  // Stays in force for both runs of the loop and for the dumb terminal after it, until the slow
  // answer replaces it further down.
  gw.answer(k_discovery, silent);
  const std::string notice = "contacting " + gw.origin() + " \u2026 (Ctrl-C cancels)";
  for (Terminal terminal : {Terminal::yes, Terminal::no}) {
    SCOPED_TRACE(terminal == Terminal::yes ? "terminal" : "pipe");
    TempDir home;
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), terminal);
    if (terminal == Terminal::yes) {
      ASSERT_TRUE(run.wait_for(notice, 2s)) << run.err();
      // Nothing may come before the notice, and it is drawn on a cleared row so that it can be
      // taken back later.
      EXPECT_TRUE(run.err().starts_with("\r\x1b[K" + notice)) << run.err();
      run.type("\x03");
    } else {
      ASSERT_TRUE(test::wait_until([&] { return !gw.requests_to(k_discovery).empty(); }, 20s, "the discovery"));
      // Waits out the full two seconds in which a terminal would have shown the notice. The
      // discovery request has already arrived, so the silence is not just that of a program still
      // starting.
      EXPECT_FALSE(run.wait_for("contacting", 2s)) << run.err();
      run.send(SIGINT);
    }
    auto pressed = std::chrono::steady_clock::now();
    RunResult r = run.finish(40s);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
    EXPECT_EQ(r.status, 130) << r.err;
    // The notice must be gone from the rendered screen, with the report in its place. On a pipe
    // the interrupt leaves no text at all, only the status.
    if (terminal == Terminal::yes)
      EXPECT_EQ(test::rendered_screen(r.err), "velmora: cancelled while contacting " + gw.origin() + "\n") << r.err;
    else
      EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
  }

  // A terminal that cannot redraw (TERM=dumb) gets the words as a plain line, left in place.
  {
    TempDir home;
    LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home, {{"TERM", "dumb"}}), Terminal::yes);
    // The line break right after the notice is the difference from an ordinary terminal, where the
    // line is left open to be redrawn.
    ASSERT_TRUE(run.wait_for(notice + "\r\n", 2s)) << run.err();
    run.type("\x03");
    RunResult r = run.finish(40s);
    EXPECT_EQ(r.status, 130) << r.err;
    // Between the two, the terminal's own echo of Ctrl-C ("^C").
    EXPECT_TRUE(r.err.starts_with(notice + "\r\n")) << r.err;
    // Two endings are accepted, since the report may start on a row of its own or directly behind
    // the echoed "^C".
    EXPECT_TRUE(r.err.ends_with("\r\nvelmora: cancelled while contacting " + gw.origin() + "\r\n") ||
                r.err.ends_with("^Cvelmora: cancelled while contacting " + gw.origin() + "\r\n"))
        << r.err;
    // Not one escape sequence is allowed, because a dumb terminal would show it as stray
    // characters.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }

  // Answered after a second and a half: the line came and went, the screen is as ever.
  FakeAnswer slow = json_answer(gw.default_discovery());
  // Must be longer than the program waits before showing the notice, or the check of the raw
  // output below would find no notice to be erased.
  slow.delay = 1500ms;
  gw.answer(k_discovery, slow);
  gw.answer_sequence("/token", {json_answer(gw.default_tokens())});
  TempDir home;
  LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), Terminal::yes);
  RunResult r = run.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  // No line break stands between the notice and the link line: the cursor goes back to the start,
  // the row is cleared and "Sign in at" is written over it.
  EXPECT_TRUE(r.err.starts_with("\r\x1b[K" + notice + "\r\r\x1b[KSign in at ")) << r.err;
  const std::string screen = test::rendered_screen(r.err);
  EXPECT_TRUE(screen.starts_with(sign_in_lines(default_link(gw)))) << screen;
  EXPECT_EQ(screen.find("contacting"), std::string::npos) << screen;
}

using Scenario = test::HintScenario;
using test::Keep;
using test::keep;

// Each case is a function that sets up its surroundings and returns the arguments, the options,
// the expected error text and the hint. It returns before the program runs, so the servers and
// buses it starts are handed to Keep; as local variables they would be gone by then.
TEST(TerminalEndToEnd, HintNamesTheFixOnATerminalOnly) {
  // DNS allows 63 characters in a label, so 64 is the shortest that is refused.
  const std::string long_label(64, 'a');
  const test::HintCase k_cases[] = {
      {"plain http given without a scheme",
       [](Keep& k, const TempDir& home) {
         // The gateway speaks plain http, but an address without a scheme is taken as https, as
         // the expected error shows. The TLS handshake therefore meets a server that does not know
         // it.
         auto& gw = keep<FakeGateway>(k);
         std::string place = "127.0.0.1:" + std::to_string(gw.port());
         return Scenario{
             {"login", place, "--no-browser"},
             test::file_store_run(home),
             "velmora: https://" + place + ": error sending request for url (https://" + place + k_discovery + "): ",
             "hint: " + place + " did not answer in TLS; if it serves plain http, give it as http://" + place +
                 " (accepted for loopback addresses only)"};
       }},
      {"connection refused",
       [](Keep& k, const TempDir& home) {
         // The port has no listener, so the connection is refused at once and no time limit has to
         // run out.
         std::string origin = keep<test::ClosedPort>(k).origin();
         std::string place = origin.substr(7);
         return Scenario{{"login", origin, "--no-browser"},
                         test::file_store_run(home),
                         "velmora: " + origin + ": error sending request",
                         "hint: nothing accepted the connection to " + place +
                             ": is the gateway address right, and is the gateway up and reachable from here?"};
       }},
      {"name not resolved",
       [&](Keep&, const TempDir& home) {
         // A label longer than DNS allows: the resolver refuses it without sending a query.
         std::string host = long_label + ".invalid";
         return Scenario{{"login", host, "--no-browser"},
                         test::file_store_run(home),
                         "velmora: https://" + host + ": error sending request",
                         "hint: the name " + host +
                             " could not be looked up: is the gateway address right, and is this machine on the "
                             "network (or VPN) that knows it?"};
       }},
      {"certificate not trusted",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k, test::Transport::https);
         // A CA file that is valid but did not issue the gateway's certificate, so the trust check
         // is what fails and not the reading of the file.
         const std::string& other = test::test_tls().other_ca_file;
         return Scenario{{"login", gw.origin(), "--no-browser"},
                         test::file_store_run(home, {{"SSL_CERT_FILE", other}}),
                         "velmora: " + gw.origin() + ": error sending request",
                         "hint: the gateway's certificate is not trusted by SSL_CERT_FILE=" + other +
                             ": for an organisation's own CA, name its bundle in SSL_CERT_FILE (or a certificate "
                             "directory in SSL_CERT_DIR); a proxy that intercepts TLS needs its CA there too"};
       }},
      {"proxy not running",
       [](Keep& k, const TempDir& home) {
         // The right CA is given, which leaves the proxy as the only thing that can fail. The
         // variable is in lower case here and in upper case in the next case, and the hint must
         // repeat the spelling that was set.
         auto& gw = keep<FakeGateway>(k, test::Transport::https);
         return Scenario{{"login", gw.origin(), "--no-browser"},
                         test::file_store_run(home, {{"SSL_CERT_FILE", test::test_tls().ca_file},
                                                     {"https_proxy", keep<test::ClosedPort>(k).origin()}}),
                         "velmora: " + gw.origin() + ": error sending request",
                         "hint: the request went through the proxy named by https_proxy, which failed: check that "
                         "variable, or add the gateway's host to NO_PROXY to connect directly"};
       }},
      {"proxy refuses the tunnel",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k, test::Transport::https);
         // Tunnels only to a port that is not the gateway's.
         auto& closed = keep<test::ClosedPort>(k);
         // This proxy is up and answers, unlike the closed port of the case before, but it refuses
         // to tunnel to the gateway; the hint is the same for both.
         auto& proxy = keep<test::Tinyproxy>(k, std::vector<int>{closed.port()});
         return Scenario{
             {"login", gw.origin(), "--no-browser"},
             test::file_store_run(home, {{"SSL_CERT_FILE", test::test_tls().ca_file}, {"HTTPS_PROXY", proxy.url()}}),
             "velmora: " + gw.origin() + ": error sending request",
             "hint: the request went through the proxy named by HTTPS_PROXY, which failed: check that "
             "variable, or add the gateway's host to NO_PROXY to connect directly"};
       }},
      {"keyring locked, no prompter",
       [](Keep& k, const TempDir& home) {
         auto& keyring = keep<test::PrivateKeyring>(k);
         EXPECT_FALSE(keyring.address().empty()) << "dbus-daemon and gnome-keyring-daemon are needed here";
         // No gateway is started for this origin: the command must fail at opening the store,
         // before it has any use for the network.
         const std::string origin = "https://gw.example";
         const std::string vhome = home / "v";
         // The service name is derived from the home directory, so it has to be computed from the
         // same path that VELMORA_HOME gets below; otherwise the program would look for another
         // entry.
         const std::string service = test::keyring_service(vhome);
         // The file records only that this origin's session is kept in the keyring, which sends
         // the program there.
         test::write_credentials(vhome, test::credentials_text(origin, Json{{origin, test::slot_in_keyring()}}));
         // The entry has to be stored before the collection is locked: a locked one would need the
         // very prompt that is missing here.
         auto stored = test::secret_tool(keyring.address(),
                                         {"store", "--label=seeded", "service", service, "username", origin}, "{}");
         EXPECT_EQ(stored.status, 0) << stored.out;
         EXPECT_EQ(test::lock_default_collection(keyring.address()), "");
         return Scenario{
             {"token"},
             test::run_options(home.path(), {{"VELMORA_HOME", vhome}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}}),
             "velmora: the session for " + origin +
                 " is in the OS secure store, which could not be opened: "
                 "Couldn't access platform storage: ",
             "hint: the keyring is locked and no unlock prompt could be shown here: unlock it (log in to "
             "it on the desktop, or run gnome-keyring-daemon --unlock), or sign in again with the session kept "
             "in the file: VELMORA_STORAGE=file velmora login " +
                 origin};
       }},
      {"no keyring on the bus",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k);
         // A session bus that works but has no keyring service on it, so the connection succeeds
         // and the lookup of the service fails. VELMORA_STORAGE=keyring makes that an error the
         // user has to see.
         auto& bus = keep<test::PrivateKeyring>(k, test::PrivateKeyring::Provider::no);
         EXPECT_FALSE(bus.address().empty()) << "dbus-daemon is needed here";
         return Scenario{{"login", gw.origin(), "--no-browser"},
                         test::run_options(home.path(), {{"VELMORA_STORAGE", "keyring"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}),
                         "velmora: VELMORA_STORAGE=keyring, but no OS secure store is reachable: Platform failure: ",
                         "hint: no keyring answers on this session bus: start one (dbus-run-session, then "
                         "gnome-keyring-daemon --unlock), or keep sessions in a file with VELMORA_STORAGE=file"};
       }},
      {"sign-in denied",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k);
         // A final answer to the first poll, so the run ends without a person or a browser taking
         // part.
         gw.answer("/token", json_answer(Json{{"error", "access_denied"}}, 400));
         return Scenario{
             {"login", gw.origin(), "--no-browser"},
             test::file_store_run(home),
             "velmora: sign-in was denied at the gateway",
             "hint: the sign-in was refused in the browser; to try again, run: velmora login " + gw.origin()};
       }},
      {"sign-in expired",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k);
         // The gateway reports the expiry itself, which spares the test the ten minutes of the
         // code's real lifetime.
         gw.answer("/token", json_answer(Json{{"error", "expired_token"}}, 400));
         return Scenario{{"login", gw.origin(), "--no-browser"},
                         test::file_store_run(home),
                         "velmora: the sign-in code expired before it was confirmed",
                         "hint: the code was not confirmed in time; to start again, run: velmora login " + gw.origin()};
       }},
      {"an answer that is not JSON",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k);
         // Stands in for a network's login page: a complete HTTP answer, so the connection is fine
         // and only the decoding of the body fails.
         FakeAnswer portal;
         portal.body = "<html><body>Welcome to the hotel network</body></html>";
         portal.content_type = "text/html";
         gw.answer(k_discovery, portal);
         return Scenario{{"login", gw.origin(), "--no-browser"},
                         test::file_store_run(home),
                         "velmora: " + gw.url(k_discovery) + ": error decoding response body",
                         "hint: " + gw.origin() +
                             " answered with something other than JSON: a captive portal (sign in to the network in "
                             "a browser first), or an address that is not the gateway's"};
       }},
      {"not a gateway",
       [](Keep& k, const TempDir& home) {
         auto& gw = keep<FakeGateway>(k);
         // The body is valid JSON this time and the status is 404, which keeps this case apart
         // from the one above: the server answers properly but has no discovery document.
         gw.answer(k_discovery, json_answer(Json{{"error", "not_found"}}, 404));
         return Scenario{{"login", gw.origin(), "--no-browser"},
                         test::file_store_run(home),
                         "velmora: " + gw.origin() + " does not serve the gateway protocol",
                         "hint: is " + gw.origin() +
                             " the gateway's address? A captive portal or an ordinary web site answers like this"};
       }},
  };
  test::expect_hints_on_terminal_only(k_cases);
}

}  // namespace
}  // namespace velmora
