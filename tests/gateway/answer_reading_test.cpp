// Reading a hostile gateway's answers: tokens that could break a header, the OAuth error
// object, and the body limit at its edge.

#include <string>

#include <gtest/gtest.h>

#include "gateway/http.hpp"
#include "gateway/token_answer.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"

namespace velmora {
namespace {

using test::error_of;
using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;

// The bad token goes into one member at a time while the other stays valid, so the error has to
// name the right member. The whole message is compared, which also proves that the refused token
// is not echoed in it.
TEST(AnswerReading, EmptyTokensOrOnesWithControlCharactersOrSpacesAreRefused) {
  struct Case {
    const char* name;
    std::string token;
    const char* problem = "contains a control character or space";
  };
  // The NUL case passes the length 7, because a conversion from a plain literal would stop after
  // "abc". The last two cases are U+0085 and U+009B in UTF-8, so a check for bytes below 0x20
  // would miss them.
  const Case k_cases[] = {
      {"CR LF", "abc\r\nGET /smuggled HTTP/1.1"},
      {"LF", "abc\ndef"},
      {"NUL", std::string("abc\0def", 7)},
      {"TAB", "abc\tdef"},
      {"ESC", "abc\x1b[2J"},
      {"unit separator", "abc\x1f"},
      {"space", "abc def"},
      {"leading space", " abc"},
      {"DEL", "abc\x7f"},
      {"C1 NEL", "abc\xc2\x85"},
      {"C1 CSI", "abc\xc2\x9b"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a std::string rather than auto, since the literals would otherwise stay
    // pointers and "`" + member would not compile.
    for (const std::string member : {"access_token", "refresh_token"}) {
      SCOPED_TRACE(member);
      Json answer = {{"access_token", "a.b.c"}, {"refresh_token", "rt-1"}, {"expires_in", 60}};
      answer[member] = c.token;
      // The answer goes through dump() and read_json as real text would. The assertion below shows
      // that such a token is still valid JSON, so the refusal comes from read_tokens and not from
      // the parser.
      auto parsed = read_json(answer.dump());
      ASSERT_TRUE(parsed.has_value());
      auto got = read_tokens(*parsed);
      EXPECT_EQ(error_of(got), "`" + member + "` " + c.problem);
      // The array form is read by the same rule.
      Json array = Json::array({answer["access_token"], answer["refresh_token"], 60});
      auto parsed_array = read_json(array.dump());
      ASSERT_TRUE(parsed_array.has_value());
      EXPECT_EQ(error_of(read_tokens(*parsed_array)), "`" + member + "` " + c.problem);
    }
  }
}

// The two members treat an empty string differently: without an access token there is no session
// to build, while an empty refresh token is read as std::nullopt, the same as a missing one.
TEST(AnswerReading, AnEmptyAccessTokenIsRefusedAnEmptyRefreshTokenIsNone) {
  for (const bool array : {false, true}) {
    SCOPED_TRACE(array ? "array" : "object");
    auto read = [&](const std::string& access, const std::string& refresh) {
      Json answer = array ? Json::array({access, refresh, 60})
                          : Json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 60}};
      auto parsed = read_json(answer.dump());
      // EXPECT is needed here because ASSERT returns without a value, which a lambda that returns
      // a result cannot do.
      EXPECT_TRUE(parsed.has_value());
      return read_tokens(*parsed);
    };
    EXPECT_EQ(error_of(read("", "rt-1")), "`access_token` is empty");
    auto got = read("a.b.c", "");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, (Tokens{"a.b.c", std::nullopt, 60}));
  }
}

TEST(AnswerReading, TokensOfVisibleCharactersAreKept) {
  // Every printable ASCII character but space, and text beyond the C1 range.
  std::string visible;
  // The loop covers 0x21 to 0x7E, 94 characters. It ends because c can still hold 0x7F, the value
  // that fails the condition.
  for (char c = '!'; c <= '~'; ++c) visible += c;
  // The second token holds U+00A0, the first character after the C1 range, then U+00E9 and U+2014.
  // The last is E2 80 94 in UTF-8, so a check that refused single bytes from 0x80 to 0x9F would
  // wrongly reject it.
  for (const std::string& token : {visible, std::string("t\xc2\xa0\xc3\xa9\xe2\x80\x94")}) {
    Json answer = {{"access_token", token}, {"refresh_token", token}, {"expires_in", 60}};
    auto parsed = read_json(answer.dump());
    ASSERT_TRUE(parsed.has_value());
    auto got = read_tokens(*parsed);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, (Tokens{token, token, 60}));
  }
}

TEST(AnswerReading, OAuthErrorCodeAndDetail) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> code;
    std::string detail;
  };
  // The detail is the description if that is text, else the code, else the words "no error code".
  // The last expected code is split into two literals because "\x1bb" would be read as one longer
  // hex escape.
  const Case k_cases[] = {
      {"code and description", R"({"error":"invalid_grant","error_description":"revoked"})", "invalid_grant",
       "revoked"},
      {"code alone", R"({"error":"invalid_grant"})", "invalid_grant", "invalid_grant"},
      {"description not text", R"({"error":"server_error","error_description":7})", "server_error", "server_error"},
      {"description without code", R"({"error_description":"down"})", std::nullopt, "down"},
      {"code not text", R"({"error":5})", std::nullopt, "no error code"},
      {"no members", R"({})", std::nullopt, "no error code"},
      {"not an object", R"(["invalid_grant"])", std::nullopt, "no error code"},
      {"the words of the fallback as a code", R"({"error":"no error code"})", "no error code", "no error code"},
      {"kept as received", "{\"error\":\"a\\u001bb\",\"error_description\":\"c\\rd\"}",
       "a\x1b"
       "b",
       "c\rd"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_json(c.body);
    ASSERT_TRUE(parsed.has_value());
    OAuthError got = read_oauth_error(parsed->value);
    // The code is checked apart from the detail, since a gateway may send "no error code" as its
    // code. Both then give the same detail, and only the missing code tells them apart.
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.detail, c.detail);
  }
}

TEST(AnswerReading, BodyLimitIsExact) {
  constexpr size_t k_limit = 100 * 1024;  // over libcurl's receive buffer: several writes add up
  struct Case {
    const char* name;
    size_t size;
    // A chunked answer announces no total length, so the limit has to hold by counting the bytes
    // that arrive.
    bool chunked;
    bool fits;
  };
  const Case k_cases[] = {
      {"at the limit", k_limit, false, true},
      {"at the limit, chunked", k_limit, true, true},
      {"one byte over", k_limit + 1, false, false},
      {"one byte over, chunked", k_limit + 1, true, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    FakeAnswer a;
    a.streamed_size = c.size;
    a.chunked = c.chunked;
    gw.answer("/big", a);
    GatewayHandle handle = new_gateway_handle(gw.origin());
    HttpRequest request{Method::get, gw.url("/big"), {}, {}, k_limit};
    auto response = send_request(handle, request);
    // An oversized body does not fail send_request: the status is still delivered, and the error
    // appears when response_body or response_json is asked for the content.
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    auto body = response_body(*response, request.url);
    if (c.fits) {
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_EQ(*body, std::string(k_limit, ' '));
    } else {
      EXPECT_EQ(error_of(body), gw.url("/big") + ": response body larger than 100 KiB");
      EXPECT_EQ(error_of(response_json(*response, request.url)),
                gw.url("/big") + ": response body larger than 100 KiB");
    }
  }
}

TEST(AnswerReading, StatusesWhoseBodyIsNotReadIgnoreItsSize) {
  // A 404 means "none" and a 500 names its status, whatever came after the headers.
  FakeGateway gw;
  FakeAnswer a;
  // This is 64 MiB, or 67108864 bytes.
  a.streamed_size = uint64_t{64} << 20;
  a.status = 404;
  gw.answer("/managed/settings", a);
  // The same object is changed and registered again, so the test relies on the first path still
  // answering 404.
  a.status = 500;
  gw.answer("/v1/models", a);
  GatewayHandle handle = new_gateway_handle(gw.origin());
  auto settings = authorized_get(handle, "/managed/settings", "t");
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  // The outer result succeeded and the inner optional is empty, which is how authorized_get
  // reports a 404.
  EXPECT_FALSE(settings->has_value());
  EXPECT_EQ(error_of(authorized_get(handle, "/v1/models", "t")), gw.url("/v1/models") + ": HTTP 500");
}

}  // namespace
}  // namespace velmora
