// What the user typed, quoted back in an error: at a terminal it is rendered like every outside
// text (controls, bidirectional and invisible characters escaped); a program reading standard
// error gets the text exactly as given.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

using test::RunResult;
using test::TempDir;
using test::Terminal;

TEST(TypedText, QuotedInputIsRenderedAtATerminalOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string as_given;  // the error line without a terminal
    std::string rendered;  // the same line at a terminal
  };
  const Case k_cases[] = {
      {"right-to-left override in an address",
       {"login", "https://gw.example/\u202etxt"},
       "velmora: https://gw.example/\u202etxt: give the gateway's origin, without a path",
       "velmora: https://gw.example/\\u202etxt: give the gateway's origin, without a path"},
      {"isolate and zero-width space in a command",
       {"log\u2066in\u200b"},
       "velmora: unknown command log\u2066in\u200b",
       "velmora: unknown command log\\u2066in\\u200b"},
      {"screen clear in an address",
       {"login", "https://gw.example/\x1b[2J"},
       "velmora: https://gw.example/\x1b[2J: give the gateway's origin, without a path",
       "velmora: https://gw.example/\\x1b[2J: give the gateway's origin, without a path"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    RunResult piped = test::run_velmora(c.args, test::file_store_run(home));
    EXPECT_NE(piped.status, 0);
    EXPECT_TRUE(piped.err.starts_with(c.as_given + "\n")) << piped.err;

    test::LiveRun live(c.args, test::file_store_run(home), test::Terminal::yes);
    RunResult seen = live.finish();
    EXPECT_EQ(seen.status, piped.status);
    EXPECT_TRUE(seen.err.starts_with(c.rendered + "\r\n")) << seen.err;
    for (const char* raw : {"\u202e", "\u2066", "\u200b", "\x1b["})
      EXPECT_EQ(seen.err.find(raw), std::string::npos) << seen.err;
  }
}

// An OSC 52 clipboard write (ESC ] 52 ; c ; … BEL) in an environment value, in a file path from
// the environment and in the typed address: at a terminal the notice, the failure, the hint and
// the trace (there and in its file) show it escaped, and no ESC or BEL reaches the terminal.
TEST(TypedText, TerminalControlsFromTheEnvironmentAndTheCommandLineNeverReachTheTerminal) {
  const std::string osc52 = "\x1b]52;c;ZXZpbA==\a";
  const std::string shown_osc52 = "\\x1b]52;c;ZXZpbA==\\x07";
  test::FakeGateway gw;
  test::FakeGateway tls_gw(test::Transport::https);
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;  // "{home}" stands for the home
    std::string err_part;                                   // rendered, on the terminal
    std::string trace_part;                                 // in the trace
  };
  const Case k_cases[] = {
      {"OTEL_EXPORTER_OTLP_ENDPOINT",
       {"otel-headers"},
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector.example/" + osc52}},
       "velmora: OTEL_EXPORTER_OTLP_ENDPOINT is http://collector.example/" + shown_osc52 +
           ", not the gateway; withholding the session token\n",
       "velmora 0.3.0: otel-headers"},
      {"SSL_CERT_FILE",
       {"login", tls_gw.origin(), "--no-browser"},
       {{"SSL_CERT_FILE", "{home}/ca" + osc52 + ".pem"}},
       "velmora: " + tls_gw.origin() + ": error sending request",
       "SSL_CERT_FILE={home}/ca" + shown_osc52 + ".pem"},
      {"the typed address",
       {"login", "https://gw.example/" + osc52},
       {},
       "velmora: https://gw.example/" + shown_osc52 + ": give the gateway's origin, without a path\n",
       "velmora 0.3.0: login \"https://gw.example/" + shown_osc52 + "\""},
      {"the typed --gateway",
       {"token", "--gateway", gw.origin() + "/" + osc52},
       {},
       "velmora: " + gw.origin() + "/" + shown_osc52 + ": give the gateway's origin, without a path\n",
       "velmora 0.3.0: token --gateway \"" + gw.origin() + "/" + shown_osc52 + "\""},
  };
  for (const auto& c : k_cases) {
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (to_file ? ", trace in a file" : ", trace on the terminal"));
      TempDir home;
      test::seed_file_session(home, gw.origin(), test::session_ending_in(jwt, "rt-1", gw.url("/token"), 7200, 7000));
      std::map<std::string, std::optional<std::string>> env = {{"VELMORA_LOG", "debug"}};
      for (const auto& [name, value] : c.env)
        env[name] = value && value->starts_with("{home}") ? home.path() + value->substr(6) : value;
      if (to_file) env["VELMORA_LOG_FILE"] = home / "trace.log";
      test::LiveRun live(c.args, test::file_store_run(home, env), Terminal::yes);
      RunResult seen = live.finish();
      EXPECT_EQ(seen.err.find('\x1b'), std::string::npos) << seen.err;
      EXPECT_EQ(seen.err.find('\a'), std::string::npos) << seen.err;
      const std::string screen = test::rendered_screen(seen.err);
      EXPECT_NE(screen.find(c.err_part), std::string::npos) << screen;
      const std::string trace = to_file ? test::read_file(home / "trace.log") : screen;
      std::string trace_part = c.trace_part;
      if (trace_part.find("{home}") != std::string::npos)
        trace_part = test::replaced(trace_part, "{home}", home.path());
      EXPECT_NE(trace.find(trace_part), std::string::npos) << trace;
      EXPECT_EQ(trace.find('\x1b'), std::string::npos) << trace;
    }
  }
}

}  // namespace
}  // namespace velmora
