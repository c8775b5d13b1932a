// A password in the gateway address or in a proxy variable, traced: it reaches no stream and no
// file, whether the address works, fails to normalise or the proxy cannot be used; libcurl's
// own texts lose it too. A device code that the gateway quotes back is cut out likewise.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"
#include "support/test_tls.hpp"
#include "support/tinyproxy.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;
using test::TempDir;
using test::Transport;

constexpr const char* k_password = "PASSWORD";
constexpr const char* k_bad_proxy = "http://user:PASSWORD@[bad";

// "http://user:PASSWORD@127.0.0.1:PORT" for `gw`.
std::string with_password(const FakeGateway& gw) { return test::replaced(gw.origin(), "://", "://user:PASSWORD@"); }

// No stream and no file in `home` holds the password.
void expect_no_password(const RunResult& r, const TempDir& home) {
  EXPECT_EQ(r.out.find(k_password), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(k_password), std::string::npos) << r.err;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(entry.path()).find(k_password), std::string::npos) << entry.path();
  }
}

TEST(CredentialRedaction, PasswordsOfAddressesAndProxiesReachNoOutput) {
  FakeGateway http_gw;
  FakeGateway https_gw(Transport::https);
  test::Tinyproxy proxy({});
  const std::string working_proxy = test::replaced(proxy.url(), "://", "://user:PASSWORD@");
  struct Case {
    const char* name;
    const FakeGateway* gw;
    std::vector<std::string> args;  // "{gw}" stands for the gateway address with its password
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err_part;  // a text that standard error must hold
  };
  const Case k_cases[] = {
      {"login, direct", &http_gw, {"login", "{gw}", "--no-browser"}, {}, 0, "Signed in to " + http_gw.origin()},
      {"login through a proxy with a password",
       &http_gw,
       {"login", "{gw}", "--no-browser"},
       {{"HTTP_PROXY", working_proxy}},
       0,
       "(via proxy " + proxy.url() + " from HTTP_PROXY,"},
      {"login, malformed proxy for http",
       &http_gw,
       {"login", "{gw}", "--no-browser"},
       {{"HTTP_PROXY", k_bad_proxy}},
       1,
       "Unsupported proxy syntax in 'http://\u2026@[bad'"},
      {"login, malformed proxy for https",
       &https_gw,
       {"login", "{gw}", "--no-browser"},
       {{"HTTPS_PROXY", k_bad_proxy}, {"SSL_CERT_FILE", test::test_tls().ca_file}},
       1,
       "Unsupported proxy syntax in 'http://\u2026@[bad'"},
      {"enroll, malformed ALL_PROXY",
       &http_gw,
       {"enroll", "{gw}", "--no-browser"},
       {{"ALL_PROXY", k_bad_proxy}},
       1,
       "(via proxy (unparsable proxy address http://\u2026@[bad) from ALL_PROXY,"},
      {"models --gateway, not signed in",
       &http_gw,
       {"models", "--gateway", "{gw}"},
       {},
       1,
       "not signed in to " + http_gw.origin()},
      {"an address that does not normalise",
       &http_gw,
       {"login", "http://user:PASSWORD@gw.example"},
       {},
       1,
       "velmora: http://\u2026@gw.example: plain http is only allowed for localhost"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "{gw}") a = with_password(*c.gw);
    auto env = c.env;
    env["VELMORA_LOG"] = "debug";
    RunResult r = test::run_velmora(args, test::file_store_run(home, env));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("velmora[debug]: velmora 0.3.0: " + args[0]), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    expect_no_password(r, home);
  }
}

// At a terminal the failure comes with its hint; neither holds the password.
TEST(CredentialRedaction, TheProxyFailureAtATerminalHoldsNoPassword) {
  FakeGateway gw;
  TempDir home;
  test::LiveRun run({"login", with_password(gw), "--no-browser"},
                    test::file_store_run(home, {{"HTTP_PROXY", k_bad_proxy}, {"VELMORA_LOG", "debug"}}),
                    test::Terminal::yes);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Unsupported proxy syntax in 'http://\u2026@[bad'"), std::string::npos) << r.err;
  expect_no_password(r, home);
}

// Endpoints that the gateway names with a password: the error text shows them without, and
// neither the hint after it nor the trace holds the password.
TEST(CredentialRedaction, EndpointsNamedWithAPasswordAreShownWithout) {
  FakeGateway gw;
  TempDir home;
  Json discovery = gw.default_discovery();
  discovery["device_authorization_endpoint"] = with_password(gw) + "/device";
  gw.answer("/.well-known/oauth-authorization-server", test::json_answer(discovery));
  gw.answer("/device", test::text_answer(200, "<html>portal</html>", "text/html"));
  test::LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home, {{"VELMORA_LOG", "debug"}}),
                    test::Terminal::yes);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string shown = test::replaced(gw.origin(), "://", "://\u2026@") + "/device";
  EXPECT_NE(r.err.find("velmora: " + shown + ": error decoding response body"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nhint: "), std::string::npos) << r.err;
  expect_no_password(r, home);
}

// A gateway that quotes the poll back, device code and all: the failure and the trace keep the
// rest of its text with the code cut out.
TEST(CredentialRedaction, ADeviceCodeQuotedBackByTheGatewayIsWithheld) {
  const std::string request_echo =
      "invalid_request: grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=\u2026"
      "&client_id=velmora";
  struct Case {
    const char* name;
    std::string device_code;
    std::string sent_as;  // in the poll's form
    test::FakeHandler poll_answer;
    std::string err_tail;    // after "velmora: {token endpoint}: "
    std::string trace_part;  // a text that the trace must hold
  };
  const Case k_cases[] = {
      {"error code quoting the request", "device-code-1", "device-code-1",
       [](const test::LoggedRequest& req) {
         return test::json_answer(Json{{"error", "invalid_request: " + req.body}}, 400);
       },
       "HTTP 400 " + request_echo, "device poll: HTTP 400, " + request_echo + "\n"},
      {"error code quoting the request with a code the form encodes", "dc/1+x=", "dc%2F1%2Bx%3D",
       [](const test::LoggedRequest& req) {
         return test::json_answer(Json{{"error", "invalid_request: " + req.body}}, 400);
       },
       "HTTP 400 " + request_echo, "device poll: HTTP 400, " + request_echo + "\n"},
      {"token answer quoting the code as a number", "4242424242", "4242424242",
       [](const test::LoggedRequest&) {
         return test::json_answer(Json{{"access_token", 4242424242}, {"expires_in", 60}});
       },
       "invalid type: integer `\u2026`, expected a string",
       "/token (direct, plain http, trusting no certificate): HTTP 200"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    Json device = gw.default_device_authorization();
    device["device_code"] = c.device_code;
    gw.answer("/device", test::json_answer(device));
    gw.handle("/token", c.poll_answer);
    const std::string trace_file = home / "trace.log";
    RunResult r =
        test::run_velmora({"login", gw.origin(), "--no-browser"},
                          test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", trace_file}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              test::sign_in_lines(test::default_link(gw)) + "velmora: " + gw.url("/token") + ": " + c.err_tail + "\n");
    // The gateway did receive the code: the poll is what it echoed.
    ASSERT_EQ(gw.requests_to("/token").size(), 1u);
    EXPECT_NE(gw.requests_to("/token")[0].body.find("device_code=" + c.sent_as), std::string::npos);
    const std::string trace = test::read_file(trace_file);
    EXPECT_NE(trace.find(c.trace_part), std::string::npos) << trace;
    EXPECT_EQ(trace.find(c.device_code), std::string::npos) << trace;
    EXPECT_EQ(trace.find(c.sent_as), std::string::npos) << trace;
    EXPECT_EQ(r.err.find(c.sent_as), std::string::npos) << r.err;
  }
}

// A collector's password in OTEL_EXPORTER_OTLP_ENDPOINT and a token in the fragment of a typed
// address: the notice, the errors and the trace quote them withheld, on a pipe and at a terminal,
// and no file holds them.
TEST(CredentialRedaction, OtlpPasswordsAndFragmentsOfTypedAddressesReachNoOutput) {
  FakeGateway gw;
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  const std::string fragment_token = "FRAGMENTTOKEN";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err_part;
    std::string secret;
  };
  const Case k_cases[] = {
      {"OTLP endpoint with a password",
       {"otel-headers"},
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://bob:PASSWORD@collector.example"}},
       0,
       "velmora: OTEL_EXPORTER_OTLP_ENDPOINT is https://\u2026@collector.example, not the gateway; withholding the "
       "session token\n",
       k_password},
      {"login with an access token in the fragment",
       {"login", gw.origin() + "/#access_token=" + fragment_token},
       {},
       1,
       "velmora: " + gw.origin() + "/#access_token=\u2026: give the gateway's origin, without a path\n",
       fragment_token},
      {"--gateway with an access token in the fragment",
       {"token", "--gateway", gw.origin() + "/#access_token=" + fragment_token + "&state=s"},
       {},
       1,
       "velmora: " + gw.origin() + "/#access_token=\u2026&state=\u2026: give the gateway's origin, without a path\n",
       fragment_token},
  };
  for (const Case& c : k_cases) {
    for (auto terminal : {test::Terminal::no, test::Terminal::yes}) {
      SCOPED_TRACE(std::string(c.name) + (terminal == test::Terminal::yes ? ", terminal" : ", pipe"));
      TempDir home;
      test::seed_file_session(home, gw.origin(), test::session_ending_in(jwt, "rt-1", gw.url("/token"), 7200, 7000));
      auto env = c.env;
      env["VELMORA_LOG"] = "debug";
      for (const bool to_file : {false, true}) {
        if (to_file) env["VELMORA_LOG_FILE"] = home / "trace.log";
        test::LiveRun run(c.args, test::file_store_run(home, env), terminal);
        RunResult r = run.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
          EXPECT_EQ(r.out, "{}\n");
        }
        EXPECT_NE(test::rendered_screen(r.err).find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(c.secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
          if (!entry.is_regular_file()) continue;
          EXPECT_EQ(test::read_file(entry.path()).find(c.secret), std::string::npos) << entry.path();
        }
      }
      if (c.args[0] != "otel-headers") {
        const std::string trace = test::read_file(home / "trace.log");
        EXPECT_NE(trace.find("#access_token=\u2026"), std::string::npos) << trace;
      }
    }
  }
}

// Whether `text` holds `part` in any letter case.
bool holds_in_any_case(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// A gateway that quotes the device code back changed: lower-cased, percent-encoded another way
// than the form sent it, or its first two thirds. The failure and the trace hold none of it.
TEST(CredentialRedaction, ADeviceCodeQuotedBackChangedIsWithheld) {
  const std::string code = "DCSECRET/a+b=c d~x";
  struct Case {
    const char* name;
    std::string quoted;
  };
  const Case k_cases[] = {
      {"lower-cased", "dcsecret/a+b=c d~x"},
      {"percent-encoded in lower case, the space as %20", "DCSECRET%2fa%2bb%3dc%20d~x"},
      {"its first two thirds", code.substr(0, code.size() * 2 / 3)},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    Json device = gw.default_device_authorization();
    device["device_code"] = code;
    gw.answer("/device", test::json_answer(device));
    gw.answer("/token", test::json_answer(Json{{"error", "invalid_grant: unknown code " + c.quoted + "."}}, 400));
    const std::string trace_file = home / "trace.log";
    RunResult r =
        test::run_velmora({"login", gw.origin(), "--no-browser"},
                          test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", trace_file}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, test::sign_in_lines(test::default_link(gw)) + "velmora: " + gw.url("/token") +
                         ": HTTP 400 invalid_grant: unknown code \u2026.\n");
    const std::string trace = test::read_file(trace_file);
    EXPECT_NE(trace.find("device poll: HTTP 400, invalid_grant: unknown code \u2026.\n"), std::string::npos) << trace;
    for (const std::string& form : {code, c.quoted, std::string("DCSECRET"), std::string("DCSECRET%2F")}) {
      EXPECT_FALSE(holds_in_any_case(r.err, form)) << form << "\n" << r.err;
      EXPECT_FALSE(holds_in_any_case(trace, form)) << form << "\n" << trace;
    }
  }
}

}  // namespace
}  // namespace velmora
