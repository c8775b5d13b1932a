#include "gateway/http_trace.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(HttpTraceUrl, WithholdsUserInfoFragmentsAndQueryValues) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case k_cases[] = {
      {"plain", "https://gw.example/token", "https://gw.example/token"},
      {"port kept", "http://127.0.0.1:8080/device", "http://127.0.0.1:8080/device"},
      {"user and password", "https://user:pa55@gw.example/token", "https://gw.example/token"},
      {"fragment", "https://gw.example/token#part", "https://gw.example/token"},
      {"query values", "https://gw.example/token?tenant=acme&key=s3cret",
       "https://gw.example/token?tenant=\u2026&key=\u2026"},
      {"a pair without =", "https://gw.example/token?s3cret&a=b", "https://gw.example/token?\u2026&a=\u2026"},
      {"empty query", "https://gw.example/token?", "https://gw.example/token?"},
      {"unparsable", "not a url s3cret", "(unparsable URL)"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_url(c.in), c.want);
  }
}

TEST(HttpTraceNoProxy, MatchesAsLibcurlReadsIt) {
  struct Case {
    const char* name;
    const char* host;
    const char* no_proxy;
    bool want;
  };
  const Case k_cases[] = {
      {"empty", "gw.example", "", false},
      {"star", "gw.example", "*", true},
      {"star with spaces", "gw.example", " * ", true},
      {"exact", "gw.example", "gw.example", true},
      {"case", "gw.example", "GW.Example", true},
      {"domain above", "gw.corp.example", "corp.example", true},
      {"leading dot", "gw.corp.example", ".corp.example", true},
      {"not a label boundary", "evilcorp.example", "corp.example", false},
      {"in a list", "gw.example", "other.example, gw.example", true},
      {"not in the list", "gw.example", "other.example,more.example", false},
      {"IPv4", "127.0.0.1", "127.0.0.1", true},
      {"IPv4 range", "10.1.2.3", "10.0.0.0/8", true},
      {"outside the range", "11.1.2.3", "10.0.0.0/8", false},
      {"IPv6 in brackets", "[::1]", "::1", true},
      {"trailing dot on the host", "gw.example.", "gw.example", true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(no_proxy_matches(c.host, c.no_proxy), c.want);
  }
}

TEST(HttpTraceProxy, ShownWithoutItsCredentials) {
  EXPECT_EQ(shown_proxy("http://user:s3cret@proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(shown_proxy("proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(shown_proxy("socks5://u:p@127.0.0.1:1080"), "socks5://127.0.0.1:1080");
}

}  // namespace
}  // namespace velmora
