#include "gateway/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/scoped_env.hpp"
#include "support/test_tls.hpp"
#include "support/tinyproxy.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::ScopedEnv;
using test::Tinyproxy;
using test::Transport;

constexpr const char* k_proxy_names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

TEST(ProxyTunnel, HttpsGoesThroughConnect) {
  FakeGateway gateway(Transport::https);
  Tinyproxy proxy({gateway.port()});
  ScopedEnv env;
  env.set("SSL_CERT_FILE", test::test_tls().ca_file);
  env.set("HTTPS_PROXY", proxy.url());
  GatewayHandle handle = new_gateway_handle(gateway.origin());

  auto got = authorized_get(handle, "/v1/models", "tok");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto posted = post_form(handle, gateway.url("/token"), {{"grant_type", "refresh_token"}, {"refresh_token", "r 1"}});
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(posted->status, 200);

  // One tunnel, reused for both requests; inside it the gateway sees the usual requests.
  std::string port = std::to_string(gateway.port());
  EXPECT_THAT(proxy.requests(), testing::ElementsAre("CONNECT 127.0.0.1:" + port + " HTTP/1.1"));
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0].header_names, testing::UnorderedElementsAre("Host", "user-agent", "accept", "authorization"));
  EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=r+1");
}

TEST(ProxyTunnel, Variables) {
  FakeGateway gateway(Transport::https);
  Tinyproxy proxy({gateway.port()});
  test::ClosedPort closed;
  std::string dead = closed.origin();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  };
  const Case k_cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
      {"https_proxy", {{"https_proxy", proxy.url()}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
      {"all_proxy", {{"all_proxy", proxy.url()}}, true},
      {"lower case wins", {{"https_proxy", proxy.url()}, {"HTTPS_PROXY", dead}}, true},
      {"scheme variable before ALL_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"all_proxy", dead}}, true},
      {"an empty variable counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", proxy.url()}}, true},
      {"NO_PROXY naming another host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "gw.example"}}, true},
      {"NO_PROXY naming the host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy in a list", {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "gw.example,127.0.0.1"}}, false},
      {"NO_PROXY star", {{"ALL_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, false},
      {"lower-case no_proxy wins",
       {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "gw.example"}, {"NO_PROXY", "127.0.0.1"}},
       true},
      {"HTTP_PROXY is for http URLs", {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}}, false},
      {"none", {}, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("SSL_CERT_FILE", test::test_tls().ca_file);
    for (const auto& [name, value] : c.env) env.set(name, value);
    size_t before = proxy.requests().size();
    gateway.clear_requests();

    GatewayHandle handle = new_gateway_handle(gateway.origin());
    auto got = authorized_get(handle, "/v1/models", "tok");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().size() - before, c.via_proxy ? 1u : 0u);
  }
}

TEST(ProxyTunnel, UpperCaseHttpProxyServesPlainHttp) {
  // libcurl itself ignores HTTP_PROXY; the tool reads it like the others.
  FakeGateway gateway;
  Tinyproxy proxy({});
  ScopedEnv env;
  env.set("HTTP_PROXY", proxy.url());
  GatewayHandle handle = new_gateway_handle(gateway.origin());

  auto got = authorized_get(handle, "/v1/models", "tok");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_THAT(proxy.requests(), testing::ElementsAre("GET " + gateway.url("/v1/models") + " HTTP/1.1"));
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(gateway.requests()[0].header("authorization"), "Bearer tok");
}

TEST(ProxyTunnel, ProxyFailuresAreSendingFailures) {
  FakeGateway gateway(Transport::https);
  // Tunnels only to a port that is not the gateway's.
  test::ClosedPort elsewhere;
  Tinyproxy strict({elsewhere.port()});
  test::ClosedPort closed;
  int dead_port = closed.port();
  std::string url = gateway.url("/v1/models");
  std::string prefix = gateway.origin() + ": error sending request for url (" + url + "): ";
  struct Case {
    const char* name;
    std::string proxy;
    std::string cause_pattern;
  };
  const Case k_cases[] = {
      {"proxy refuses the tunnel", strict.url(), "CONNECT tunnel failed, response 403"},
      {"proxy not running", closed.origin(),
       "Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(dead_port) +
           " after [0-9]+ ms: Couldn't connect to server"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* name : k_proxy_names) env.set(name, std::nullopt);
    env.set("SSL_CERT_FILE", test::test_tls().ca_file);
    env.set("https_proxy", c.proxy);
    GatewayHandle handle = new_gateway_handle(gateway.origin());
    auto got = authorized_get(handle, "/v1/models", "tok");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, testing::StartsWith(prefix));
    EXPECT_THAT(got.error().message.substr(std::min(prefix.size(), got.error().message.size())),
                testing::MatchesRegex(c.cause_pattern));
  }
  EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace velmora
