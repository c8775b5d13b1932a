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
std::string with_password(const FakeGateway& gw) {
  return test::replaced(gw.origin(), "://", "://user:PASSWORD@");
}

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
      {"login through a proxy with a password", &http_gw, {"login", "{gw}", "--no-browser"},
       {{"HTTP_PROXY", working_proxy}}, 0, "(via proxy " + proxy.url() + " from HTTP_PROXY,"},
      {"login, malformed proxy for http", &http_gw, {"login", "{gw}", "--no-browser"},
       {{"HTTP_PROXY", k_bad_proxy}}, 1, "Unsupported proxy syntax in 'http://\u2026@[bad'"},
      {"login, malformed proxy for https", &https_gw, {"login", "{gw}", "--no-browser"},
       {{"HTTPS_PROXY", k_bad_proxy}, {"SSL_CERT_FILE", test::test_tls().ca_file}}, 1,
       "Unsupported proxy syntax in 'http://\u2026@[bad'"},
      {"enroll, malformed ALL_PROXY", &http_gw, {"enroll", "{gw}", "--no-browser"}, {{"ALL_PROXY", k_bad_proxy}}, 1,
       "(via proxy (unparsable proxy address http://\u2026@[bad) from ALL_PROXY,"},
      {"models --gateway, not signed in", &http_gw, {"models", "--gateway", "{gw}"}, {}, 1,
       "not signed in to " + http_gw.origin()},
      {"an address that does not normalise", &http_gw, {"login", "http://user:PASSWORD@gw.example"}, {}, 1,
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
    RunResult r = test::run_velmora({"login", gw.origin(), "--no-browser"},
                                    test::file_store_run(home, {{"VELMORA_LOG", "debug"},
                                                                {"VELMORA_LOG_FILE", trace_file}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, test::sign_in_lines(test::default_link(gw)) + "velmora: " + gw.url("/token") + ": " +
                         c.err_tail + "\n");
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

}  // namespace
}  // namespace velmora
