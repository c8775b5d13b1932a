/*
 * Checks how a parsed JSON value is turned into a fixed list of fields described by FieldSpec
 * tables. Most cases go from text through read_json, hand the value and its list of repeated names
 * to read_record, and flatten the outcome into one string for comparison. A record may be an
 * object, matched by name, or an array, matched by position, and the two forms treat left-out
 * members differently. The last tests cover the position carried by an error, integers built in
 * code and the conversion of numbers to whole seconds.
 */
#include "lib/json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velmora {
namespace {

// The order of the entries matters twice: it is the order of the returned values, whatever order
// the object has, and the order in which the array form expects its elements.
constexpr std::array<FieldSpec, 3> k_token_fields = {{
    {"access_token", FieldKind::text},
    {"refresh_token", FieldKind::optional_text},
    {"expires_in", FieldKind::duration},
}};

// The 5 is the value `interval` takes when it is left out. That makes it the one field here that
// the array form may omit.
constexpr std::array<FieldSpec, 3> k_device_fields = {{
    {"device_code", FieldKind::text},
    {"expires_in", FieldKind::duration},
    {"interval", FieldKind::duration_or_default, 5},
}};

constexpr std::array<FieldSpec, 2> k_count_fields = {{
    {"n", FieldKind::u64},
    {"m", FieldKind::optional_u64},
}};

// "t:text", "n:number" or "-" per field, joined with "|"; or the error message.
std::string render(const Result<std::vector<FieldValue>>& fields) {
  // A failed read renders as its bare message, so one `want` column can hold either outcome.
  if (!fields) return fields.error().message;
  std::string out;
  for (const FieldValue& f : *fields) {
    // Testing `out` is enough to place the separators, because even an absent field writes `-` and
    // the string is no longer empty after the first one.
    if (!out.empty()) out += "|";
    // Presence decides, not content: an empty text renders as `t:` and stays distinct from the `-`
    // of an absent field.
    if (f.text) {
      out += "t:" + *f.text;
    } else if (f.number) {
      out += "n:" + std::to_string(*f.number);
    } else {
      out += "-";
    }
  }
  return out;
}

// The `syntax: ` prefix keeps a text that isn't valid JSON from passing as a record error. No
// pointer is given to read_record, so the value is taken as the root and repeated names at the top
// level count.
std::string read_text_as(std::string_view text, std::span<const FieldSpec> fields) {
  auto parsed = read_json(text);
  if (!parsed) return "syntax: " + parsed.error().message;
  return render(read_record(parsed->value, fields, parsed->duplicates));
}

// `fields` is a span and owns nothing; it refers to the constexpr tables above, which live as long
// as the program.
struct Case {
  const char* name;
  std::span<const FieldSpec> fields;
  std::string_view in;
  std::string_view want;
};

// Null means absent for the optional kinds, but for a duration it is a type mismatch, even where a
// default exists; the default is taken just when the name is missing. Repeated known names are
// reported ahead of type problems, and unknown names are ignored even when repeated. For u64 the
// kind counts and not just the value: 1.0 and -0 read as doubles and are refused.
TEST(RecordRead, ObjectForm) {
  const Case k_cases[] = {
      {"required only", k_token_fields, R"({"access_token":"a","expires_in":3600})", "t:a|-|n:3600"},
      {"all members", k_token_fields, R"({"access_token":"a","refresh_token":"r","expires_in":60})", "t:a|t:r|n:60"},
      {"null optional is absent", k_token_fields, R"({"access_token":"a","refresh_token":null,"expires_in":60})",
       "t:a|-|n:60"},
      {"any order, other names ignored", k_token_fields,
       R"({"scope":"x","expires_in":1,"token_type":"Bearer","access_token":"a"})", "t:a|-|n:1"},
      {"fraction of a duration dropped", k_token_fields, R"({"access_token":"a","expires_in":3599.7})", "t:a|-|n:3599"},
      {"missing text", k_token_fields, R"({"expires_in":60})", "missing field `access_token`"},
      {"missing duration", k_token_fields, R"({"access_token":"a"})", "missing field `expires_in`"},
      {"text of another type", k_token_fields, R"({"access_token":7,"expires_in":60})",
       "invalid type: integer `7`, expected a string"},
      {"optional text of another type", k_token_fields, R"({"access_token":"a","refresh_token":false,"expires_in":60})",
       "invalid type: boolean `false`, expected a string"},
      {"duration given as a string", k_token_fields, R"({"access_token":"a","expires_in":"3600"})",
       "invalid type: string, expected a number"},
      {"null duration", k_token_fields, R"({"access_token":"a","expires_in":null})",
       "invalid type: null, expected a number"},
      {"negative duration", k_token_fields, R"({"access_token":"a","expires_in":-1})",
       "-1 is not a duration in seconds"},
      {"repeated known member", k_token_fields, R"({"access_token":"a","access_token":"b","expires_in":60})",
       "duplicate field `access_token` at line 1 column 34"},
      {"repeated member comes before a type problem", k_token_fields,
       R"({"expires_in":"x","access_token":"a","access_token":"b"})",
       "duplicate field `access_token` at line 1 column 51"},
      {"repeated unknown member ignored", k_token_fields,
       R"({"scope":"a","scope":"b","access_token":"a","expires_in":60})", "t:a|-|n:60"},
      {"default taken when missing", k_device_fields, R"({"device_code":"d","expires_in":600})", "t:d|n:600|n:5"},
      {"default overridden", k_device_fields, R"({"device_code":"d","expires_in":600,"interval":0})", "t:d|n:600|n:0"},
      {"null where a default exists", k_device_fields, R"({"device_code":"d","expires_in":600,"interval":null})",
       "invalid type: null, expected a number"},
      {"u64 zero, optional null", k_count_fields, R"({"n":0,"m":null})", "n:0|-"},
      {"u64 largest", k_count_fields, R"({"n":18446744073709551615,"m":3})", "n:18446744073709551615|n:3"},
      {"u64 beyond 64 bits", k_count_fields, R"({"n":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"u64 written as 1.0", k_count_fields, R"({"n":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"u64 negative", k_count_fields, R"({"n":-1})", "invalid type: integer `-1`, expected u64"},
      {"u64 minus zero", k_count_fields, R"({"n":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {"u64 string", k_count_fields, R"({"n":"1"})", "invalid type: string, expected u64"},
      {"u64 object", k_count_fields, R"({"n":{}})", "invalid type: map, expected u64"},
      {"optional u64 array", k_count_fields, R"({"n":1,"m":[]})", "invalid type: sequence, expected u64"},
      {"not a record", k_token_fields, R"("token")", "invalid type: string, expected an object"},
      {"number is not a record", k_token_fields, "5", "invalid type: integer `5`, expected an object"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text_as(c.in, c.fields), c.want);
  }
}

// An array has no names, so its length is checked against a least and a greatest count. An
// optional field still needs its place, held by null, so the token table takes exactly 3 elements.
// A field with a default may be left off the end, so the device table takes 2 or 3: `["d",600]`
// gives `n:5`, and `["d"]` is refused as 1 of 2.
TEST(RecordRead, ArrayForm) {
  const Case k_cases[] = {
      {"every member", k_token_fields, R"(["a","r",60])", "t:a|t:r|n:60"},
      {"optional given as null", k_token_fields, R"(["a",null,60])", "t:a|-|n:60"},
      {"optional left off", k_token_fields, R"(["a",60])", "invalid length 2, expected 3 elements in array"},
      {"empty", k_token_fields, "[]", "invalid length 0, expected 3 elements in array"},
      {"one too many", k_token_fields, R"(["a","r",60,1])", "invalid length 4, expected fewer elements in array"},
      {"element of the wrong type", k_token_fields, R"(["a","r","60"])", "invalid type: string, expected a number"},
      {"defaulted member left off", k_device_fields, R"(["d",600])", "t:d|n:600|n:5"},
      {"defaulted member given", k_device_fields, R"(["d",600,10])", "t:d|n:600|n:10"},
      {"short of the required members", k_device_fields, R"(["d"])", "invalid length 1, expected 2 elements in array"},
      {"too long with a default", k_device_fields, R"(["d",600,10,1])",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text_as(c.in, c.fields), c.want);
  }
}

// The duplicates list covers the whole text, so the caller passes the pointer of the object being
// read. The repeat belongs to `/outer`: reading that object fails, while the root, which has its
// own single `n`, reads as 3. Without the match on the parent, the root would be refused too.
TEST(RecordRead, DuplicatesCountOnlyUnderTheGivenPointer) {
  auto parsed = read_json("{\"outer\":{\"n\":1,\n\"n\":2},\"n\":3}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(render(read_record(parsed->value["outer"], k_count_fields, parsed->duplicates, "/outer")),
            "duplicate field `n` at line 2 column 3");
  EXPECT_EQ(render(read_record(parsed->value, k_count_fields, parsed->duplicates, "")), "n:3|-");
}

// read_record_fields keeps the message and the position apart, where read_record returns them as
// one text. The position comes from the duplicates list. A parsed value doesn't record where its
// members stood, so a type mismatch leaves `at` empty.
TEST(RecordRead, OnlyARepeatedMemberHasAPosition) {
  auto parsed = read_json("{\"n\":1,\n\"n\":2}");
  ASSERT_TRUE(parsed);
  const auto repeated = read_record_fields(parsed->value, k_count_fields, parsed->duplicates);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `n`");
  ASSERT_TRUE(repeated.error().at);
  EXPECT_EQ(repeated.error().at->line, 2U);
  EXPECT_EQ(repeated.error().at->column, 3U);

  // Json::parse yields a bare value without a list of repeated names, so that argument is left
  // out.
  const auto mismatch = read_record_fields(Json::parse(R"({"n":"x"})"), k_count_fields);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "invalid type: string, expected u64");
  EXPECT_FALSE(mismatch.error().at);
}

// read_json gives a non-negative integer the unsigned kind, so this case can't be reached from
// text. The signed kind alone must not cause a refusal: -1 has the same kind and is refused for
// its value.
TEST(RecordRead, SignedNonNegativeIntegerIsAU64) {
  // Values built in code may hold a signed kind; only the value counts.
  Json value = Json::object();
  value["n"] = int64_t{5};
  EXPECT_EQ(render(read_record(value, k_count_fields)), "n:5|-");
}

// Fractions are cut, not rounded: 3599.7 gives 3599. Values beyond 64 bits stop at
// 18446744073709551615 instead of wrapping. The sign is judged on the number as given, so -0.5 is
// refused although cutting it would leave zero, while -0 and -0.0 count as 0.
TEST(RecordDuration, NumbersAndMismatches) {
  struct DurationCase {
    std::string_view in;
    std::string_view want;
  };
  // Refused doubles are written without an exponent, so -1e-7 shows as -0.0000001 and -5.0 as -5.
  // The smallest signed integer keeps all its digits; written by way of a double it would end in
  // 6000 instead of 5808.
  const DurationCase k_cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"2.9", "2"},
      {"3599.7", "3599"},
      {"3600", "3600"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551615"},
      {"1e30", "18446744073709551615"},
      {"-5", "-5 is not a duration in seconds"},
      {"-0.5", "-0.5 is not a duration in seconds"},
      {"-5.0", "-5 is not a duration in seconds"},
      {"-1e30", "-1000000000000000000000000000000 is not a duration in seconds"},
      {"-1e-7", "-0.0000001 is not a duration in seconds"},
      {"-123.456e2", "-12345.6 is not a duration in seconds"},
      {"-9223372036854775808", "-9223372036854775808 is not a duration in seconds"},
      {"\"3600\"", "invalid type: string, expected a number"},
      {"true", "invalid type: boolean `true`, expected a number"},
      {"null", "invalid type: null, expected a number"},
      {"[]", "invalid type: sequence, expected a number"},
      {"{}", "invalid type: map, expected a number"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.in);
    auto parsed = read_json(c.in);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const auto seconds = read_duration(parsed->value);
    // Success and failure share one column: the seconds as digits, or the error message.
    EXPECT_EQ(seconds ? std::to_string(*seconds) : seconds.error().message, c.want);
  }
}

}  // namespace
}  // namespace velmora
