/*
 * Checks JSON reading, writing and member editing with tables of short inputs and the exact value,
 * message or text each must give. Reading tests pass a text through read_json and compare the
 * error message or the value written back by write_compact, so a changed number kind, member order
 * or escape shows as different bytes. Next to the value the reader returns a list of repeated
 * names, and parse_json reports a fault with its position kept apart from the message. Writing and
 * member tests build objects with set_member, where the order of calls decides the expected order
 * of members. The table loops set SCOPED_TRACE, so a failure shows its row.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// Turns the outcome into one string so that a table can compare it directly. A text that
// unexpectedly reads gives `<read>`, which differs from the expected messages and fails the
// comparison without touching a missing error.
std::string read_error(std::string_view text, JsonReadOptions options = {}) {
  auto parsed = read_json(text, options);
  if (parsed) return "<read>";
  return parsed.error().message;
}

// The kind is chosen from the spelling and the range. 18446744073709551615 is 2^64 - 1 and still
// fits the unsigned kind; one more falls back to a double and loses digits, giving
// 1.8446744073709552e+19. The signed side does the same one step below -2^63. `-0` becomes a
// double because an integer has no negative zero, and the sign would be lost.
TEST(JsonRead, NumberKindsSurviveReadAndWrite) {
  struct Case {
    const char* name;
    std::string_view in;
    Json::value_t kind;
    std::string_view out;
  };
  const Case k_cases[] = {
      {"small integer", "1", Json::value_t::number_unsigned, "1"},
      {"integer written with a fraction", "1.0", Json::value_t::number_float, "1.0"},
      {"exponent", "1e2", Json::value_t::number_float, "100.0"},
      {"negative", "-1", Json::value_t::number_integer, "-1"},
      {"largest unsigned", "18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"beyond unsigned", "18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"smallest signed", "-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"beyond signed", "-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"minus zero keeps its sign", "-0", Json::value_t::number_float, "-0.0"},
      {"fraction", "0.5", Json::value_t::number_float, "0.5"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_json(c.in);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The text alone can't prove the kind: a signed 1 and an unsigned 1 both write as `1`.
    EXPECT_EQ(parsed->value.type(), c.kind);
    EXPECT_EQ(write_compact(parsed->value), c.out);
  }

  // Inside containers too, 1 and 1.0 stay apart.
  auto parsed = read_json(R"({"a":[1,1.0,-2,18446744073709551616]})");
  // ASSERT stops the test here on failure; going on would dereference a result that holds no
  // value.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(write_compact(parsed->value), R"({"a":[1,1.0,-2,1.8446744073709552e+19]})");
}

TEST(JsonRead, AcceptsOneValueWithJsonWhitespaceAround) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case k_cases[] = {
      {"object", R"({"a":"b"})", R"({"a":"b"})"},
      {"whitespace of all four kinds", " \t\r\n{}\n\r\t ", "{}"},
      {"string with escapes and UTF-8", R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é")",
       "\"a\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\U0001F600 \u00e9\""},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"scalar at the top", "\"x\"", "\"x\""},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_json(c.in);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(write_compact(parsed->value), c.out);
    EXPECT_TRUE(parsed->duplicates.empty());
  }
}

// Lines and columns count from 1. A wrong character is reported at its own column: in `[1 2]` the
// 2 is the fourth. When the text ends too early the column is one past the last character, so
// `[1,` gives 4, and the message names what was still open: a list, an object, a string or a plain
// value.
TEST(JsonRead, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case k_cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 1"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 2"},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"form feed is not whitespace", "\f{}", "expected value at line 1 column 1"},
      {"second value", R"({"a":1}{})", "trailing characters at line 1 column 8"},
      {"trailing word", "{} x", "trailing characters at line 1 column 4"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"trailing after a newline", "{}\nx", "trailing characters at line 2 column 1"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma before brace", R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"junk after member", R"({"a":1 x})", "expected `,` or `}` at line 1 column 8"},
      {"comma before bracket", "[1,]", "expected value at line 1 column 4"},
      {"bad literal in array", "[tru]", "expected value at line 1 column 5"},
      {"end inside array", "[1,", "EOF while parsing a list at line 1 column 4"},
      {"end inside object", R"({"a":)", "EOF while parsing an object at line 1 column 6"},
      {"end inside object on line 2", "{\n\"a\":1", "EOF while parsing an object at line 2 column 6"},
      {"end inside literal", "tru", "EOF while parsing a value at line 1 column 4"},
      {"end inside string", R"("abc)", "EOF while parsing a string at line 1 column 5"},
      {"bad escape", R"("a\x")", "invalid escape at line 1 column 4"},
      {"short unicode escape", R"("\u12")", "invalid escape at line 1 column 6"},
      {"lone surrogate", R"("\ud800")", "invalid unicode code point at line 1 column 8"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw newline in string", "[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"invalid UTF-8", "\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"lone minus", "-", "invalid number at line 1 column 2"},
      {"dot without digits", "1.", "invalid number at line 1 column 3"},
      {"number too large for a double", "[1e400]", "number out of range at line 1 column 6"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.in), c.want);
  }
}

// parse_json returns the message and the optional position as separate fields, and text() joins
// them. The rows fail just after a separator has been accepted or inside a multi-byte sequence,
// where the position could easily slip by one.
TEST(JsonRead, FaultKeepsItsPositionApartFromItsMessage) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view message;
    size_t line;
    size_t column;
  };
  const Case k_cases[] = {
      {"after a taken colon", "{\"a\":\n  :}", "expected value", 2, 3},
      {"after a taken comma in an object", "{\"a\":1,2}", "key must be a string", 1, 8},
      {"a comma where the colon goes", "{\"a\",1}", "expected `:`", 1, 5},
      {"surrogate pair broken off", R"(["\ud800x"])", "invalid unicode code point", 1, 9},
      {"bad UTF-8 continuation", "[\"\xE0\x80\"]", "invalid UTF-8 in string", 1, 4},
      {"exponent without digits", "[1e]", "invalid number", 1, 4},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "1",
       "expected value", 1, 1},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.in);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
    // `at` is optional, so it has to be tested before the two lines below dereference it.
    ASSERT_TRUE(parsed.error().at);
    EXPECT_EQ(parsed.error().at->line, c.line);
    EXPECT_EQ(parsed.error().at->column, c.column);
    // read_json gives the same as one text.
    EXPECT_EQ(read_error(c.in), parsed.error().text());
  }
  // Without a position, text() gives the bare message and adds no `at line` part.
  EXPECT_EQ((JsonFault{"no place", std::nullopt}).text(), "no place");
}

// The rows fail in different places: a control character, an unfinished string, trailing
// characters, a bare word as a value and a bad escape. Each has `secret` close to the fault, so a
// message quoting the nearby input would contain it.
TEST(JsonRead, MessagesNeverShowInputText) {
  // The texts read are credentials and token answers; an error must not carry them.
  const std::string_view k_cases[] = {
      "{\"jwt\":\"secret-token\x01\"}", R"({"jwt":"secret-token)",     R"({"jwt":"secret-token"} secret-trailer)",
      R"({"jwt":secret-literal})",      R"({"jwt":"secret-token\q"})",
  };
  for (const auto& text : k_cases) {
    SCOPED_TRACE(text);
    const std::string message = read_error(text);
    // A text that reads would return `<read>`, which has no `secret` in it, and the next check
    // would pass without testing an error message.
    EXPECT_NE(message, "<read>");
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

// The second `a` puts its 3 into the slot of the first, so `a` stays ahead of `b`. The array under
// `c.x` is replaced by 4, yet the repeat found inside it stays in the list: entries are noted
// while reading and aren't withdrawn when their parent value is replaced.
TEST(JsonRead, DuplicatesKeepTheLaterValueAtTheFirstPlace) {
  auto parsed = read_json("{\"a\":1,\"b\":2,\"a\":3,\n  \"c\":{\"x\":[{\"k/~\":1,\"k/~\":2}],\"x\":4}}");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(write_compact(parsed->value), R"({"a":3,"b":2,"c":{"x":4}})");
  // ASSERT rather than EXPECT, because the loop indexes k_want by the length of the returned list
  // and a fourth entry would read past its end.
  ASSERT_EQ(parsed->duplicates.size(), 3u);
  struct Want {
    std::string_view parent;
    std::string_view key;
    size_t line;
    size_t column;
  };
  const Want k_want[] = {
      {"", "a", 1, 16},
      {"/c/x/0", "k/~", 2, 26},
      {"/c", "x", 2, 34},
  };
  for (size_t i = 0; i < parsed->duplicates.size(); ++i) {
    SCOPED_TRACE(i);
    const JsonDuplicate& d = parsed->duplicates[i];
    EXPECT_EQ(d.parent, k_want[i].parent);
    EXPECT_EQ(d.key, k_want[i].key);
    EXPECT_EQ(d.at.line, k_want[i].line);
    EXPECT_EQ(d.at.column, k_want[i].column);
  }
}

// The default limit lets 128 containers stand inside each other and refuses the 129th at its
// opening bracket. Arrays and objects are tried separately, so both count towards the limit.
TEST(JsonRead, NestingLimit) {
  auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(read_json(nested(128, '[', "1", ']')));
  EXPECT_EQ(read_error(nested(129, '[', "", ']')), "recursion limit exceeded at line 1 column 129");

  std::string objects_128;
  // 127 openings plus the innermost `{}` make 128 objects. Wrapping that once more puts the 129th
  // brace after 128 openings of five characters each, so at column 128 * 5 + 1 = 641.
  for (int i = 0; i < 127; ++i) objects_128 += R"({"a":)";
  objects_128 += "{}" + std::string(127, '}');
  EXPECT_TRUE(read_json(objects_128));
  EXPECT_EQ(read_error(R"({"a":)" + objects_128 + "}"), "recursion limit exceeded at line 1 column 641");

  // max_depth is the number of levels still accepted: with 2, `[[]]` reads and the third bracket
  // fails at column 3.
  EXPECT_TRUE(read_json("[[]]", {.max_depth = 2}));
  EXPECT_EQ(read_error("[[[]]]", {.max_depth = 2}), "recursion limit exceeded at line 1 column 3");
}

// Numbers and booleans are quoted in backticks, but a string is named by its kind alone, since its
// content may be a credential. A whole double keeps its `.0`, so that 1.0 can't be mistaken for an
// integer in the message.
TEST(JsonTypeMismatch, NamesTheKindAndNeverQuotesStrings) {
  struct Case {
    const char* name;
    Json value;
    std::string_view want;
  };
  const Case k_cases[] = {
      {"string", Json("3600"), "invalid type: string, expected u64"},
      {"unsigned", Json(uint64_t{7}), "invalid type: integer `7`, expected u64"},
      {"negative", Json(int64_t{-1}), "invalid type: integer `-1`, expected u64"},
      {"double", Json(1.5), "invalid type: floating point `1.5`, expected u64"},
      {"whole double", Json(1.0), "invalid type: floating point `1.0`, expected u64"},
      {"boolean", Json(true), "invalid type: boolean `true`, expected u64"},
      {"null", Json(nullptr), "invalid type: null, expected u64"},
      {"object", Json::object(), "invalid type: map, expected u64"},
      {"array", Json::array(), "invalid type: sequence, expected u64"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_type_mismatch(c.value, "u64"), c.want);
  }
}

// The layout is two spaces per level, one member per line in the order they were set, and no
// newline after the last brace. The whole text is compared, so a sorted or reordered object fails.
TEST(JsonWrite, PrettyMatchesTheCredentialsFileLayout) {
  Json file_slot = Json::object();
  set_member(file_slot, "storage", "file");
  set_member(file_slot, "jwt", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.");
  set_member(file_slot, "refresh_token", "rt-1");
  set_member(file_slot, "token_endpoint", "https://b.example:8443/oauth/token");
  set_member(file_slot, "issued_at", uint64_t{1700000000});
  set_member(file_slot, "expires_at", uint64_t{1700003600});
  Json keyring_slot = Json::object();
  set_member(keyring_slot, "storage", "keyring");
  Json sessions = Json::object();
  set_member(sessions, "https://a.example", keyring_slot);
  set_member(sessions, "https://b.example:8443", file_slot);
  Json file = Json::object();
  set_member(file, "current", "https://a.example");
  set_member(file, "sessions", sessions);

  const std::string_view want =
      "{\n"
      "  \"current\": \"https://a.example\",\n"
      "  \"sessions\": {\n"
      "    \"https://a.example\": {\n"
      "      \"storage\": \"keyring\"\n"
      "    },\n"
      "    \"https://b.example:8443\": {\n"
      "      \"storage\": \"file\",\n"
      "      \"jwt\": \"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.\",\n"
      "      \"refresh_token\": \"rt-1\",\n"
      "      \"token_endpoint\": \"https://b.example:8443/oauth/token\",\n"
      "      \"issued_at\": 1700000000,\n"
      "      \"expires_at\": 1700003600\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_pretty(file), want);

  // The text reads back to the same members in the same order.
  auto parsed = read_json(want);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(write_pretty(parsed->value), want);
}

TEST(JsonWrite, EmptyContainersEscapesAndCompactForm) {
  Json doc = Json::object();
  set_member(doc, "empty_object", Json::object());
  set_member(doc, "empty_array", Json::array());
  // A C++ hex escape takes in every hex digit after it, so the space behind `\x01` is needed to
  // keep the escape apart should a letter such as `a` follow.
  set_member(doc, "text", "q\" b\\ nl\n ctl\x01 é /");
  set_member(doc, "list", Json::array({1, -2, 0.5}));
  EXPECT_EQ(write_pretty(doc),
            "{\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"text\": \"q\\\" b\\\\ nl\\n ctl\\u0001 \u00e9 /\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    0.5\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_compact(doc),
            R"({"empty_object":{},"empty_array":[],"text":"q\" b\\ nl\n ctl\u0001 é /","list":[1,-2,0.5]})");
  EXPECT_EQ(write_pretty(Json::object()), "{}");
}

// Lists members in stored order as `key=value` with a space after each, the last included, so
// expected texts end in a space. Values go through dump(), so strings keep their quotes and `"1"`
// can't pass for 1.
std::string keys_of(const Json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out += it.key() + "=" + it.value().dump() + " ";
  return out;
}

// Setting `a` a second time changes its value, even to another kind, but not its place. A new name
// goes to the end.
TEST(JsonMembers, SetReplacesInPlaceOrAppends) {
  Json obj = Json::object();
  set_member(obj, "a", 1);
  set_member(obj, "b", 2);
  set_member(obj, "a", "x");
  set_member(obj, "c", 3);
  EXPECT_EQ(keys_of(obj), R"(a="x" b=2 c=3 )");
}

// Removal doesn't shift the later members. Taking `b` out of a, b, c, d puts `d` in its place and
// leaves a, d, c. Taking the last member moves nothing, and an absent name returns nullopt and
// leaves the object as it was. Code that needs the order kept can't rely on remove_member.
TEST(JsonMembers, RemoveMovesTheLastMemberIntoTheHole) {
  struct Case {
    const char* name;
    std::string_view remove;
    std::string_view want_keys;
    std::optional<int> want_removed;
  };
  const Case k_cases[] = {
      {"middle", "b", "a=1 d=4 c=3 ", 2},
      {"first", "a", "d=4 b=2 c=3 ", 1},
      {"last", "d", "a=1 b=2 c=3 ", 4},
      {"absent", "z", "a=1 b=2 c=3 d=4 ", std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Json obj = Json::object();
    set_member(obj, "a", 1);
    set_member(obj, "b", 2);
    set_member(obj, "c", 3);
    set_member(obj, "d", 4);
    const std::optional<Json> removed = remove_member(obj, c.remove);
    EXPECT_EQ(keys_of(obj), c.want_keys);
    // Once both sides are known to agree on having a value, testing `removed` is enough to
    // dereference want_removed as well.
    ASSERT_EQ(removed.has_value(), c.want_removed.has_value());
    if (removed) {
      EXPECT_EQ(*removed, Json(*c.want_removed));
    }
  }

  // A lone member is both the removed one and the last one, so there is nothing to move and an
  // empty object remains.
  Json single = Json::object();
  set_member(single, "only", Json::array({1}));
  EXPECT_EQ(remove_member(single, "only"), Json::array({1}));
  EXPECT_EQ(write_compact(single), "{}");
}

// The identity two values share exactly when they are equal by kind and value.
TEST(JsonIdentity, SameExactlyForEqualKindAndValue) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  };
  // The pairs with equal joined bytes, such as `["ab","c"]` and `["a","bc"]`, both run together as
  // `abc`; they differ just if the identity also marks where each string ends. 1 and 1.0 read as
  // different kinds and so differ, while -0.0 and 0.0 are equal doubles and must match.
  const Case k_cases[] = {
      {"member order does not count", R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
      {"nested member order does not count", R"([{"x":{"p":1,"q":2}}])", R"([{"x":{"q":2,"p":1}}])", true},
      {"-0.0 and 0.0", "-0.0", "0.0", true},
      {"1 and 1.0 differ", "1", "1.0", false},
      {"-1 and -1.0 differ", "-1", "-1.0", false},
      {"array order counts", "[1,2]", "[2,1]", false},
      {"a string and its number", R"("1")", "1", false},
      {"strings whose joined bytes match", R"(["ab","c"])", R"(["a","bc"])", false},
      {"member names whose joined bytes match", R"({"ab":"c"})", R"({"a":"bc"})", false},
      {"false and null", "false", "null", false},
      {"an empty object and an empty array", "{}", "[]", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto a = read_json(c.a);
    auto b = read_json(c.b);
    ASSERT_TRUE(a && b);
    // Comparing the equality with `same` lets one table check both directions: equal values share
    // an identity and different values don't.
    EXPECT_EQ(json_identity(a->value) == json_identity(b->value), c.same);
  }
}

}  // namespace
}  // namespace velmora
