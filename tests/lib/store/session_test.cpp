/*
 * Pins down the JSON form of a session record, the rules for reading one back, and the identity
 * text derived from its token. Two shared records, alike but for the refresh token, serve as input
 * for writing, as expected results for reading, and as a base whose jwt the identity tests
 * replace. Reading runs through tables that pair a text with either a session or an exact error
 * message, so wording and column numbers count as behaviour. Identity tables feed claims through a
 * token's middle piece, and a last test checks the clock against the C library.
 */
#include "lib/store/session.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/fake_gateway.hpp"

namespace velmora {
namespace {

// Values go in by position: jwt, refresh token, token endpoint, issued_at, expires_at. The two
// times lie 3600 seconds apart, and both records must differ in the refresh token alone, because
// the read table expects one or the other depending on whether that member was present.
const Session k_with_refresh{"h.p.s", "rt-1", "https://gw.example/oauth/token", 1700000000, 1700003600};
const Session k_without_refresh{"h.p.s", std::nullopt, "https://gw.example/oauth/token", 1700000000, 1700003600};

// Expected texts are compared byte for byte, so a change of member order or spacing fails here
// even when the JSON still means the same.
TEST(SessionWrite, CompactMembersInFieldOrder) {
  EXPECT_EQ(
      session_to_json(k_with_refresh),
      R"({"jwt":"h.p.s","refresh_token":"rt-1","token_endpoint":"https://gw.example/oauth/token","issued_at":1700000000,"expires_at":1700003600})");
  // A session without a refresh token leaves the member out entirely instead of writing null.
  EXPECT_EQ(
      session_to_json(k_without_refresh),
      R"({"jwt":"h.p.s","token_endpoint":"https://gw.example/oauth/token","issued_at":1700000000,"expires_at":1700003600})");
  // The indented form goes through the JSON value, not the compact text, and must keep the same
  // member order, with two spaces of indent and no newline at the end.
  EXPECT_EQ(write_pretty(session_to_json_value(k_without_refresh)),
            "{\n"
            "  \"jwt\": \"h.p.s\",\n"
            "  \"token_endpoint\": \"https://gw.example/oauth/token\",\n"
            "  \"issued_at\": 1700000000,\n"
            "  \"expires_at\": 1700003600\n"
            "}");

  // 18446744073709551615 is the largest 64-bit unsigned value. Passing through a signed 64-bit
  // integer would turn it into -1, and through a double would round it, so the exact digits show
  // that neither happens.
  const Session largest{"j", std::nullopt, "e", 0, 18446744073709551615u};
  EXPECT_EQ(session_to_json(largest),
            R"({"jwt":"j","token_endpoint":"e","issued_at":0,"expires_at":18446744073709551615})");
  // What is written must read back equal, including the absent refresh token and the largest
  // expiry.
  for (const Session& s : {k_with_refresh, k_without_refresh, largest}) {
    EXPECT_EQ(session_from_json(session_to_json(s)), s);
  }
}

// Member order, unknown members and surrounding whitespace are accepted, while a known member that
// is missing, repeated or of the wrong type is refused. The times are checked for type and range
// but not against each other.
TEST(SessionRead, StoredRecordRules) {
  // Has no opening brace but does close the object, so each head put before it must open the brace
  // and, if it holds members, end with a comma.
  constexpr std::string_view k_tail =
      R"("token_endpoint":"https://gw.example/oauth/token","issued_at":1700000000,"expires_at":1700003600})";
  auto with_tail = [&](std::string_view head) { return std::string(head) + std::string(k_tail); };
  struct Case {
    const char* name;
    std::string text;
    // When set, the text must parse to this session and the error column is not looked at; when
    // empty, the error text must match in full.
    std::optional<Session> want;
    std::string error;
  };
  // Columns count from 1. In the second-object case the head has 15 characters and the tail 97, so
  // the first stray character is at 113. A duplicate is reported at the closing quote of the
  // second key: in {"jwt":"a","jwt":"b", that key spans columns 12 to 16. Text that ends early is
  // reported one past its end, as with the 7 characters of {"jwt": giving column 8. Missing
  // members and wrong types carry no position.
  const Case k_cases[] = {
      {"no refresh token", with_tail(R"({"jwt":"h.p.s",)"), k_without_refresh, ""},
      {"with refresh token", with_tail(R"({"jwt":"h.p.s","refresh_token":"rt-1",)"), k_with_refresh, ""},
      {"null refresh token is absent", with_tail(R"({"jwt":"h.p.s","refresh_token":null,)"), k_without_refresh, ""},
      {"other members ignored", with_tail(R"({"storage":"file","future":[1,{}],"jwt":"h.p.s",)"), k_without_refresh,
       ""},
      {"members in any order",
       R"({"expires_at":1700003600,"issued_at":1700000000,"token_endpoint":"https://gw.example/oauth/token","jwt":"h.p.s"})",
       k_without_refresh, ""},
      {"followed by a newline", with_tail(R"({"jwt":"h.p.s",)") + "\n", k_without_refresh, ""},
      {"surrounded by whitespace", " \t\r\n" + with_tail(R"({"jwt":"h.p.s",)") + " \r\n", k_without_refresh, ""},
      {"expires_at at the top of the range",
       R"({"jwt":"j","token_endpoint":"e","issued_at":0,"expires_at":18446744073709551615})",
       Session{"j", std::nullopt, "e", 0, 18446744073709551615u}, ""},
      {"expires_at before issued_at is taken unchanged",
       R"({"jwt":"j","token_endpoint":"e","issued_at":9,"expires_at":1})", Session{"j", std::nullopt, "e", 9, 1}, ""},
      {"followed by a second object", with_tail(R"({"jwt":"h.p.s",)") + "{}", std::nullopt,
       "trailing characters at line 1 column 113"},
      {"missing jwt", with_tail("{"), std::nullopt, "missing field `jwt`"},
      {"missing token_endpoint", R"({"jwt":"j","issued_at":1,"expires_at":2})", std::nullopt,
       "missing field `token_endpoint`"},
      {"missing issued_at", R"({"jwt":"j","token_endpoint":"e","expires_at":2})", std::nullopt,
       "missing field `issued_at`"},
      {"missing expires_at", R"({"jwt":"j","token_endpoint":"e","issued_at":1})", std::nullopt,
       "missing field `expires_at`"},
      {"jwt twice", with_tail(R"({"jwt":"a","jwt":"b",)"), std::nullopt, "duplicate field `jwt` at line 1 column 16"},
      {"jwt twice on separate lines",
       "{\n  \"jwt\": \"a\",\n  \"jwt\": \"b\",\n  \"token_endpoint\": \"e\",\n  \"issued_at\": 1,\n"
       "  \"expires_at\": 2\n}",
       std::nullopt, "duplicate field `jwt` at line 3 column 7"},
      {"refresh_token twice", with_tail(R"({"jwt":"j","refresh_token":null,"refresh_token":"r",)"), std::nullopt,
       "duplicate field `refresh_token` at line 1 column 47"},
      {"unknown member twice", with_tail(R"({"x":1,"x":2,"jwt":"h.p.s",)"), k_without_refresh, ""},
      {"expires_at fractional", R"({"jwt":"j","token_endpoint":"e","issued_at":1,"expires_at":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {"expires_at negative", R"({"jwt":"j","token_endpoint":"e","issued_at":1,"expires_at":-1})", std::nullopt,
       "invalid type: integer `-1`, expected u64"},
      {"expires_at beyond 64 bits",
       R"({"jwt":"j","token_endpoint":"e","issued_at":1,"expires_at":18446744073709551616})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"issued_at written as 1.0", R"({"jwt":"j","token_endpoint":"e","issued_at":1.0,"expires_at":2})", std::nullopt,
       "invalid type: floating point `1.0`, expected u64"},
      {"issued_at a string", R"({"jwt":"j","token_endpoint":"e","issued_at":"1","expires_at":2})", std::nullopt,
       "invalid type: string, expected u64"},
      {"jwt a number", with_tail(R"({"jwt":5,)"), std::nullopt, "invalid type: integer `5`, expected a string"},
      {"token_endpoint null", R"({"jwt":"j","token_endpoint":null,"issued_at":1,"expires_at":2})", std::nullopt,
       "invalid type: null, expected a string"},
      {"refresh_token a number", with_tail(R"({"jwt":"j","refresh_token":1,)"), std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"an array", R"(["j",null,"e",1,2])", std::nullopt, "invalid type: sequence, expected an object"},
      {"a string", R"("h.p.s")", std::nullopt, "invalid type: string, expected an object"},
      {"null", "null", std::nullopt, "invalid type: null, expected an object"},
      {"empty text", "", std::nullopt, "EOF while parsing a value at line 1 column 1"},
      {"cut short", R"({"jwt":)", std::nullopt, "EOF while parsing an object at line 1 column 8"},
      {"cut inside the token", R"({"jwt":"secret)", std::nullopt, "EOF while parsing a string at line 1 column 15"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    const Result<Session> got = session_from_json(c.text);
    if (c.want) {
      // Must stop here on failure, since the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      // Syntax errors and badly shaped records share one kind, so callers can tell them apart by
      // message alone.
      EXPECT_EQ(got.error().kind, ErrorKind::failure);
    }
  }
}

// Null and absent both read as no refresh token, so a rewritten record can differ from the text it
// came from.
TEST(SessionRead, NullRefreshTokenIsLeftOutWhenWrittenBack) {
  auto got = session_from_json(R"({"jwt":"j","refresh_token":null,"token_endpoint":"e","issued_at":1,"expires_at":2})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(session_to_json(*got), R"({"jwt":"j","token_endpoint":"e","issued_at":1,"expires_at":2})");
}

// Duplicates are collected once for the whole document, and the pointer passed in picks out those
// belonging to one record. Slot a therefore reads well although b repeats its jwt.
TEST(SessionRead, NestedRecordUsesItsOwnPointer) {
  // As inside the credentials file: the slot's duplicates count, its neighbours' do not.
  auto parsed = read_json(
      "{\"sessions\":{\"a\":{\"storage\":\"file\",\"jwt\":\"j\",\"token_endpoint\":\"e\","
      "\"issued_at\":1,\"expires_at\":2},\n\"b\":{\"jwt\":\"x\",\"jwt\":\"y\"}}}");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Refers into the parsed document, which has to outlive it.
  const Json& sessions = parsed->value["sessions"];
  EXPECT_EQ(session_from_parsed(sessions["a"], parsed->duplicates, "/sessions/a"),
            (Session{"j", std::nullopt, "e", 1, 2}));
  const auto b = session_from_parsed(sessions["b"], parsed->duplicates, "/sessions/b");
  ASSERT_FALSE(b);
  // The position is that of the whole document, not of the slot: the second line starts with
  // "b":{"jwt":"x", which is 15 characters, so the repeated key ends at column 20.
  EXPECT_EQ(b.error().message, "duplicate field `jwt` at line 2 column 20");
}

// An email that is a string wins, even an empty one; otherwise a string sub is used, and failing
// that the fixed text. Header and signature are not examined, but the base64url must be strict.
// The 13 bytes of {"sub":"u-1"} take 18 characters, or 108 bits, leaving 4 spare bits that must be
// zero: a final Q passes and a final R does not.
TEST(SessionIdentity, EmailThenSubThenUnknown) {
  struct Case {
    const char* name;
    std::string jwt;
    std::string_view want;
  };
  // Claims pieces are base64url of the JSON shown in each name.
  const Case k_cases[] = {
      {"email over sub", "h.eyJlbWFpbCI6ImFubkBleGFtcGxlLmNvbSIsInN1YiI6InUtMSJ9.s", "ann@example.com"},
      {"email over sub, sub first", "h.eyJzdWIiOiJ1LTEiLCJlbWFpbCI6ImFubkBleGFtcGxlLmNvbSJ9.s", "ann@example.com"},
      {"{\"email\":5,\"sub\":\"u-1\"}", "h.eyJlbWFpbCI6NSwic3ViIjoidS0xIn0.s", "u-1"},
      {"{\"email\":\"\",\"sub\":\"u-1\"}", "h.eyJlbWFpbCI6IiIsInN1YiI6InUtMSJ9.s", ""},
      {"{\"sub\":\"u-1\"}", "h.eyJzdWIiOiJ1LTEifQ.s", "u-1"},
      {"no third piece", "h.eyJzdWIiOiJ1LTEifQ", "u-1"},
      {"empty header and signature", ".eyJzdWIiOiJ1LTEifQ.", "u-1"},
      {"more than three pieces", "h.eyJzdWIiOiJ1LTEifQ.s.t", "u-1"},
      {"whitespace around the claims", "h.IHsic3ViIjoidS0yIn0gCg.s", "u-2"},
      {"{\"sub\":7}", "h.eyJzdWIiOjd9.s", "unknown identity"},
      {"{\"email\":null,\"sub\":null}", "h.eyJlbWFpbCI6bnVsbCwic3ViIjpudWxsfQ.s", "unknown identity"},
      {"[\"email\"]", "h.WyJlbWFpbCJd.s", "unknown identity"},
      {"no dot", "abc", "unknown identity"},
      {"empty claims piece", "h..s", "unknown identity"},
      {"padded claims", "h.eyJzdWIiOiJ1LTEifQ==.s", "unknown identity"},
      {"claims ending in one =", "h.eyJzdWIiOiJ1LTEifQ=.s", "unknown identity"},
      {"standard alphabet character", "h.eyJzdWIiOiJ1LTEifQ+.s", "unknown identity"},
      {"length 4k+1", "h.eyJzdWIiOiJ1LTEifQxyz.s", "unknown identity"},
      {"unused bits set", "h.eyJzdWIiOiJ1LTEifR.s", "unknown identity"},
      {"claims not JSON", "h.bm90IGpzb24.s", "unknown identity"},
      {"claims followed by junk", "h.eyJlbWFpbCI6ImFubkBleGFtcGxlLmNvbSJ9eA.s", "unknown identity"},
      {"empty token", "", "unknown identity"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The other members stay the same in each case, so the result can depend on the jwt alone.
    Session s = k_without_refresh;
    s.jwt = c.jwt;
    EXPECT_EQ(session_identity(s), c.want);
  }
}

// Plain claims are scanned without building a document, anything unusual is read in full: both
// give the identity by the same rule.
TEST(SessionIdentity, SameRuleForScannedAndFullyReadClaims) {
  // Claims are kept as plain JSON here and encoded in the loop, so control bytes and malformed
  // text stay readable in the table.
  struct Case {
    std::string claims;
    std::string_view want;
  };
  // The last of repeated members decides, whatever its type: an email followed by "email":7 counts
  // as no email, so sub answers. Members inside nested objects are ignored. A decoded tab comes
  // out as the visible text \x09, whereas a raw control byte makes the claims invalid. The
  // explicit length 24 keeps the NUL after the 23 characters of JSON, which a plain literal would
  // drop. Nesting of 100 arrays is still read; 200 gives the fixed text.
  const Case k_cases[] = {
      {R"({"email":"a@x.example","email":"b@x.example"})", "b@x.example"},
      {R"({"email":"a@x.example","sub":"u","email":7})", "u"},
      {R"({"email":7,"email":"a@x.example"})", "a@x.example"},
      {R"({"sub":"u","sub":null})", "unknown identity"},
      {R"({"org":{"email":"deep@x.example"},"sub":"u"})", "u"},
      {R"({"groups":["a",{"b":[1,2.5,-0,true,false,null]}],"email":"a@x.example"})", "a@x.example"},
      {R"({"email":"caf\u00e9@x.example"})", "caf\xC3\xA9@x.example"},
      {"{\"email\":\"caf\xC3\xA9@x.example\"}", "caf\xC3\xA9@x.example"},
      {"{\"email\":\"bad \xC3\"}", "unknown identity"},
      {"{\"email\":\"bell\x07\"}", "unknown identity"},
      {R"({"email":"tab\there"})", "tab\\x09here"},
      {R"({"exp":1.8e9,"email":"a@x.example"})", "a@x.example"},
      {R"({"em\u0061il":"a@x.example"})", "a@x.example"},
      {R"({"email":"a@x.example",})", "unknown identity"},
      {R"({"email":"a@x.example"} {})", "unknown identity"},
      {std::string("{\"email\":\"a@x.example\"}\0", 24), "unknown identity"},
      {"\xEF\xBB\xBF{\"email\":\"a@x.example\"}", "unknown identity"},
      {" \t\r\n{\"email\" : \"a@x.example\" }\n", "a@x.example"},
      // Nesting past the scanner's limit but within the full reader's.
      {"{\"n\":" + std::string(100, '[') + std::string(100, ']') + ",\"sub\":\"u\"}", "u"},
      {"{\"n\":" + std::string(200, '[') + std::string(200, ']') + ",\"sub\":\"u\"}", "unknown identity"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.claims);
    Session s = k_without_refresh;
    // Only the middle piece matters to the result; h and s just fill the other two places.
    s.jwt = "h." + test::encode_base64url(c.claims) + ".s";
    EXPECT_EQ(session_identity(s), c.want);
  }
}

// Two readings of the library clock bracket the call, because a second may tick over in between
// and an equality check would then fail now and then. A result in milliseconds would land far
// above the upper bound.
TEST(SessionClock, NowIsWholeSecondsSinceTheEpoch) {
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t now = now_secs();
  const auto after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace velmora
