// Inputs the fuzz targets (fuzz/) found faults with, kept after the faults were fixed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/session.hpp"

namespace velmora {
namespace {

using namespace std::string_literals;

std::string read_error(std::string_view text) {
  auto parsed = read_json(text);
  if (parsed) return "<read " + write_compact(parsed->value) + ">";
  return parsed.error().message;
}

// The parser underneath takes a NUL byte for the end of the text, so whatever followed a
// complete value was dropped unread: `{}\0{...}` read as `{}`.
TEST(FuzzRegressionJson, NulByteIsNoEndOfText) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view want;
  };
  const Case k_cases[] = {
      {"found by the settings target",
       "{\"envax eror \":1,\"env\":\"dark=x\",\"model\":\"opus\"}\0{\"env\":{\"FOO\":\x10\0\0\0\0\0\0\0\"c\":3}"s,
       "trailing characters at line 1 column 48"},
      {"after an object", "{}\0"s, "trailing characters at line 1 column 3"},
      {"after a number", "1\0"s, "trailing characters at line 1 column 2"},
      {"after a literal and whitespace", "true \n\0"s, "trailing characters at line 2 column 1"},
      // Elsewhere it was already refused, as any other stray byte is.
      {"alone", "\0"s, "expected value at line 1 column 1"},
      {"in place of a value", "{\"a\":\0}"s, "expected value at line 1 column 6"},
      {"in place of a key", "{\0}"s, "key must be a string at line 1 column 2"},
      {"after an element", "[1\0]"s, "expected `,` or `]` at line 1 column 3"},
      {"inside a string", "\"a\0\""s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.want);
  }
}

TEST(FuzzRegressionJson, NulAfterARecordMakesItUnreadable) {
  const std::string session = R"({"jwt":"j","token_endpoint":"e","issued_at":1,"expires_at":2})";
  auto read = session_from_json(session + "\0"s);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "trailing characters at line 1 column 62");

  auto content = read_credentials_text("{\"sessions\": {}}\0{\"current\": 1}"s);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "trailing characters at line 1 column 17");
}

}  // namespace
}  // namespace velmora
