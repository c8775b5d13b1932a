#include "lib/os/trace.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TraceRedaction, AddressesLoseTheirUserInformationAsTyped) {
  struct Case {
    const char* name;
    const char* in;
    const char* without_userinfo;
    const char* redacted;
  };
  const Case k_cases[] = {
      {"none", "https://gw.example:8443", "https://gw.example:8443", "https://gw.example:8443"},
      {"bare host", "gw.example", "gw.example", "gw.example"},
      {"user and password", "http://user:PASSWORD@127.0.0.1:4000", "http://\u2026@127.0.0.1:4000",
       "http://\u2026@127.0.0.1:4000"},
      {"user only", "https://user@gw.example/", "https://\u2026@gw.example/", "https://\u2026@gw.example/"},
      {"malformed proxy", "http://user:PASSWORD@[bad", "http://\u2026@[bad", "http://\u2026@[bad"},
      {"no scheme", "user:PASSWORD@proxy:3128", "user:\u2026@proxy:3128", "user:\u2026@proxy:3128"},
      {"an @ in the password", "http://u:p@ss@proxy", "http://\u2026@proxy", "http://\u2026@proxy"},
      {"no slashes, as the parser allows", "http:user:PASSWORD@127.0.0.1", "http:\u2026@127.0.0.1",
       "http:\u2026@127.0.0.1"},
      {"backslashes", "https:\\\\user:PASSWORD@gw.example", "https:\\\\\u2026@gw.example",
       "https:\\\\\u2026@gw.example"},
      {"an @ in the path is no user information", "https://gw.example/a@b", "https://gw.example/a@b",
       "https://gw.example/a@b"},
      {"query", "https://u:p@gw.example/?tenant=acme&s3cret#top", "https://\u2026@gw.example/?tenant=acme&s3cret#top",
       "https://\u2026@gw.example/?tenant=\u2026&\u2026#\u2026"},
      {"not UTF-8 stays as it was", "http://u:p@\xff", "http://\u2026@\xff", "http://\u2026@\xff"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_userinfo(c.in), c.without_userinfo);
    EXPECT_EQ(redacted_address(c.in), c.redacted);
  }
}

TEST(TraceRedaction, LibcurlTextsLoseTheProxyPassword) {
  struct Case {
    const char* name;
    const char* description;
    const char* proxy;
    const char* want;
  };
  const Case k_cases[] = {
      {"the proxy quoted whole", "Unsupported proxy syntax in 'http://user:PASSWORD@[bad'", "http://user:PASSWORD@[bad",
       "Unsupported proxy syntax in 'http://\u2026@[bad'"},
      {"the user information alone", "bad user:PASSWORD here", "http://user:PASSWORD@proxy:1",
       "bad \u2026 here"},
      {"the password alone", "password PASSWORD refused", "http://user:PASSWORD@proxy:1", "password \u2026 refused"},
      {"nothing to hide", "Could not resolve proxy: proxy.invalid", "http://proxy.invalid:3128",
       "Could not resolve proxy: proxy.invalid"},
      {"proxy without credentials quoted", "in 'http://proxy:1'", "http://proxy:1", "in 'http://proxy:1'"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_address_credentials(c.description, c.proxy), c.want);
  }
}

TEST(TraceTimes, WallClockInUtcByIso8601) {
  struct Case {
    long long ms;
    const char* text;
  };
  const Case k_cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-5, "1970-01-01T00:00:00.000Z"},  // a clock before the epoch
      {1'799'999'999'001, "2027-01-15T07:59:59.001Z"},
      {1'709'164'800'999, "2024-02-29T00:00:00.999Z"},  // a leap day
      {1'735'689'599'500, "2024-12-31T23:59:59.500Z"},
  };
  for (const Case& c : k_cases) EXPECT_EQ(utc_ms_text(c.ms), c.text) << c.ms;
  EXPECT_EQ(utc_text(1'799'999'999), "2027-01-15T07:59:59Z");
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace velmora
