// Where a sign-in's code and a renewal's refresh token may go: an https gateway's endpoints are
// https, a plain-http loopback gateway may name plain-http loopback endpoints, and the discovery
// document speaks for the gateway that serves it (its issuer is the gateway's origin).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/test_tls.hpp"

namespace velmora {
namespace {

using test::default_link;
using test::FakeGateway;
using test::json_answer;
using test::RunResult;
using test::sign_in_lines;
using test::TempDir;
using test::Transport;

constexpr const char* k_discovery = "/.well-known/oauth-authorization-server";

// The spellings of a loopback address that the URL parser turns into 127.0.0.1, and the name.
const std::vector<std::string> k_loopback_spellings = {"127.0.0.1", "127.1", "0x7f.1", "2130706433", "localhost"};

RunResult login(const FakeGateway& gw, const TempDir& home) {
  return test::run_velmora({"login", gw.origin(), "--no-browser"},
                           test::file_store_run(home, {{"SSL_CERT_FILE", test::test_tls().ca_file}}));
}

std::string signed_in(const FakeGateway& gw) { return "Signed in to " + gw.origin() + " as user@example.com\n"; }

std::string refused(const std::string& endpoint) {
  return "velmora: " + endpoint + ": refusing to send credentials to an endpoint that is not https\n";
}

// A TLS gateway on 127.0.0.1 (trusted through the test authority) whose discovery names a plain
// port of the same host: nothing reaches that port, and the gateway is not asked for a device
// code, since the code and later the refresh token would cross it in clear text.
TEST(EndpointScheme, AnHttpsGatewaysEndpointsMustBeHttps) {
  FakeGateway gw(Transport::https);
  FakeGateway plain;
  const std::string port = std::to_string(plain.port());
  struct Case {
    std::string name;
    const char* member;
    std::string endpoint;
  };
  std::vector<Case> cases;
  for (const std::string& host : k_loopback_spellings) {
    cases.push_back({"token endpoint on " + host, "token_endpoint", "http://" + host + ":" + port + "/token"});
    cases.push_back(
        {"device endpoint on " + host, "device_authorization_endpoint", "http://" + host + ":" + port + "/device"});
  }
  // A reverse proxy's internal address, advertised by mistake; nothing listens there.
  cases.push_back({"token endpoint on the proxy's inside", "token_endpoint", "http://localhost:8080/token"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Json discovery = gw.default_discovery();
    discovery[c.member] = c.endpoint;
    gw.answer(k_discovery, json_answer(discovery));
    gw.clear_requests();
    RunResult r = login(gw, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused(c.endpoint));
    ASSERT_EQ(gw.requests().size(), 1u);
    EXPECT_EQ(gw.requests()[0].path, k_discovery);
    EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
  }
  EXPECT_TRUE(plain.requests().empty());

  // The same gateway naming its https endpoints signs in.
  gw.reset(k_discovery);
  gw.clear_requests();
  TempDir home;
  RunResult r = login(gw, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
  EXPECT_EQ(gw.requests_to("/device").size(), 1u);
  EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()]["token_endpoint"], gw.url("/token"));
}

// The loopback gateways of tests and local setups stay as they were: a plain-http loopback
// gateway may name plain-http endpoints on loopback, however the address is spelt.
TEST(EndpointScheme, APlainLoopbackGatewayMayNamePlainLoopbackEndpoints) {
  FakeGateway gw;
  FakeGateway auth;
  for (const std::string& host : k_loopback_spellings) {
    SCOPED_TRACE(host);
    TempDir home;
    const std::string token_endpoint = "http://" + host + ":" + std::to_string(auth.port()) + "/token";
    Json discovery = gw.default_discovery();
    discovery["token_endpoint"] = token_endpoint;
    gw.answer(k_discovery, json_answer(discovery));
    auth.clear_requests();
    RunResult r = login(gw, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
    EXPECT_EQ(auth.requests_to("/token").size(), 1u);
    EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()]["token_endpoint"], token_endpoint);
  }
}

// The issuer names the server the document speaks for: another origin (or no URL at all) is
// refused before a device code is asked for; the gateway's origin with a path is its own.
TEST(EndpointScheme, DiscoverysIssuerMustBeTheGatewaysOrigin) {
  FakeGateway gw;
  FakeGateway other;
  const std::string https_same_port = "https://127.0.0.1:" + std::to_string(gw.port());
  struct Case {
    const char* name;
    std::string issuer;
    bool accepted;
    std::string shown;  // in the refusal
  };
  const std::vector<Case> cases = {
      {"another host", "https://evil.example", false, "https://evil.example"},
      {"another port of the host", other.origin(), false, other.origin()},
      {"another scheme on the same port", https_same_port, false, https_same_port},
      {"not a URL", "x", false, "x"},
      {"empty", "", false, ""},
      {"another origin with a user name", "https://admin:pw@evil.example", false, "https://\u2026@evil.example"},
      {"the origin", gw.origin(), true, ""},
      {"the origin with a trailing slash", gw.url("/"), true, ""},
      {"the origin with a path", gw.url("/tenants/a"), true, ""},
      {"the same port under another host name", "http://localhost:" + std::to_string(gw.port()), false,
       "http://localhost:" + std::to_string(gw.port())},
      {"the origin in upper case", "HTTP://127.0.0.1:" + std::to_string(gw.port()), true, ""},
      {"the origin's address spelt otherwise", "http://127.1:" + std::to_string(gw.port()), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Json discovery = gw.default_discovery();
    discovery["issuer"] = c.issuer;
    gw.answer(k_discovery, json_answer(discovery));
    gw.clear_requests();
    RunResult r = login(gw, home);
    EXPECT_EQ(r.out, "");
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + signed_in(gw));
      EXPECT_EQ(gw.requests_to("/device").size(), 1u);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "velmora: " + gw.url(k_discovery) + ": the issuer \"" + c.shown + "\" is not the gateway " +
                           gw.origin() + "\n");
      ASSERT_EQ(gw.requests().size(), 1u);
      EXPECT_EQ(gw.requests()[0].path, k_discovery);
      EXPECT_FALSE(std::filesystem::exists(test::credentials_path(home)));
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

// A session stored for an https gateway with a plain-http token endpoint (by an earlier version,
// or by hand) is not renewed: the refresh token stays home, the current token serves while it
// is valid, and the failure says why once it is not.
TEST(EndpointScheme, RenewalSendsNoRefreshTokenToAPlainEndpointOfAnHttpsGateway) {
  FakeGateway gw(Transport::https);
  FakeGateway plain;
  const std::string endpoint = "http://127.1:" + std::to_string(plain.port()) + "/token";
  const std::string why = endpoint + ": refusing to send credentials to an endpoint that is not https";
  struct Case {
    const char* name;
    int64_t left;  // seconds the stored token still has
    int status;
    std::string out;
    std::string err;
  };
  const Case k_cases[] = {
      {"due, still valid", 600, 0, "old.jwt\n",
       "velmora: could not renew the session (" + why + "); using the current token\n"},
      {"ended", -60, 1, "", "velmora: could not renew the session for " + gw.origin() + ": " + why + "\n"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", endpoint, 3600, c.left));
    const std::string before = test::read_file(test::credentials_path(home));
    RunResult r =
        test::run_velmora({"token"}, test::file_store_run(home, {{"SSL_CERT_FILE", test::test_tls().ca_file}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::read_file(test::credentials_path(home)), before);
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
}  // namespace velmora
