#include "lib/base/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(Redaction, AddressesLoseTheirUserInformationAsTyped) {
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

TEST(Redaction, LibcurlTextsLoseTheProxyPassword) {
  struct Case {
    const char* name;
    const char* description;
    const char* proxy;
    const char* want;
  };
  const Case k_cases[] = {
      {"the proxy quoted whole", "Unsupported proxy syntax in 'http://user:PASSWORD@[bad'", "http://user:PASSWORD@[bad",
       "Unsupported proxy syntax in 'http://\u2026@[bad'"},
      {"the user information alone", "bad user:PASSWORD here", "http://user:PASSWORD@proxy:1", "bad \u2026 here"},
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

TEST(Redaction, QueryAndFragmentValuesAreWithheld) {
  struct Case {
    const char* name;
    const char* in;
    const char* without_credentials;
  };
  const Case k_cases[] = {
      {"none", "https://gw.example/path", "https://gw.example/path"},
      {"a query stays", "https://gw.example/?tenant=acme", "https://gw.example/?tenant=acme"},
      {"fragment values", "https://gw.example/#access_token=SECRET&state=x",
       "https://gw.example/#access_token=\u2026&state=\u2026"},
      {"a fragment without a value goes whole", "https://gw.example/#SECRET", "https://gw.example/#\u2026"},
      {"an empty fragment stays", "https://gw.example/#", "https://gw.example/#"},
      {"the first # starts the fragment", "https://gw.example/#a=1#b=2", "https://gw.example/#a=\u2026"},
      {"user information too", "https://u:p@gw.example/#t=SECRET", "https://\u2026@gw.example/#t=\u2026"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_credentials(c.in), c.without_credentials);
  }
}

TEST(Redaction, EachQueryValueIsWithheld) {
  struct Case {
    const char* name;
    const char* query;
    const char* want;
  };
  const Case k_cases[] = {
      {"empty", "", ""},
      {"one pair", "tenant=acme", "tenant=\u2026"},
      {"two pairs", "a=1&b=2", "a=\u2026&b=\u2026"},
      {"a pair without =", "s3cret", "\u2026"},
      {"mixed", "a=1&s3cret&b=", "a=\u2026&\u2026&b=\u2026"},
      {"an empty name keeps its =", "=x", "=\u2026"},
      {"an empty pair", "a=1&&b=2", "a=\u2026&\u2026&b=\u2026"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withheld_query(c.query), c.want);
  }
}

TEST(Redaction, WithheldCutsOutEverySecretAndOnlyThem) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"a request quoted back", "bad body: grant_type=refresh_token&refresh_token=rt-1&client_id=velmora",
       "bad body: grant_type=refresh_token&refresh_token=\u2026&client_id=velmora"},
      {"every occurrence, each secret", "rt-1 jwt-1 rt-1rt-1", "\u2026 \u2026 \u2026\u2026"},
      {"text without them", "invalid_request", "invalid_request"},
      {"an escape after it stays whole", "rt-1\x1b", "\u2026\x1b"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_secrets(c.in, {"rt-1", "", "jwt-1"}), c.want);
  }
}

// A gateway may quote a secret back changed: in another case, encoded another way, or in part.
TEST(Redaction, WithheldFindsASecretHoweverItIsQuoted) {
  const std::string code = "DCSECRET/a+b=c d~x";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"as it is", "bad code DCSECRET/a+b=c d~x.", "bad code \u2026."},
      {"lower-cased", "bad code dcsecret/a+b=c d~x.", "bad code \u2026."},
      {"upper-cased", "bad code DCSECRET/A+B=C D~X.", "bad code \u2026."},
      {"as the form sent it", "device_code=DCSECRET%2Fa%2Bb%3Dc+d~x&client_id=velmora",
       "device_code=\u2026&client_id=velmora"},
      {"percent-encoded in lower case, space as %20", "code DCSECRET%2fa%2bb%3dc%20d~x!", "code \u2026!"},
      {"every byte percent-encoded", "%44%43%53%45%43%52%45%54%2F%61%2B%62%3D%63%20%64%7E%78", "\u2026"},
      {"its first two thirds", "unknown code DCSECRET/a+b, try again", "unknown code \u2026, try again"},
      {"its last 8 characters", "ends in +b=c d~x", "ends in \u2026"},
      {"a middle part, lower-cased and encoded", "part cret%2fa+b= seen", "part \u2026 seen"},
      {"twice, side by side", "DCSECRET/a+b=c d~xDCSECRET/a+b=c d~x", "\u2026\u2026"},
      {"7 characters of it are not a part", "DCSECRE and /a+b=c are words", "DCSECRE and /a+b=c are words"},
      {"a lone percent sign", "100% of DCSECRET/ is %zz", "100% of \u2026 is %zz"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_secrets(c.in, {code}), c.want);
  }
  // A short secret only whole, in any case and encoding.
  EXPECT_EQ(without_secrets("rt-1 RT-1 rt%2D1 rt-", {"rt-1"}), "\u2026 \u2026 \u2026 rt-");
  // A secret holding "%" is found as it is, too.
  EXPECT_EQ(without_secrets("got abc%41defghi", {"abc%41defghi"}), "got \u2026");
}

// The text is looked at once per form, however many parts of the secrets it holds.
TEST(Redaction, WithheldStaysLinearInTheTextsLength) {
  const std::string secret(40, 'k');
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "kkkkkkk-";
  text += secret;
  const std::string out = without_secrets(text, {secret, "rt-1", "jwt.jwt.jwt"});
  EXPECT_TRUE(out.ends_with("-\u2026")) << out.substr(out.size() - 20);
  EXPECT_EQ(out.size(), text.size() - secret.size() + std::string("\u2026").size());
}

}  // namespace
}  // namespace velmora
