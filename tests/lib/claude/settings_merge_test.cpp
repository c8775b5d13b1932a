// merge_json and enrolled_settings on values built to confuse a union that compares texts, on
// random values against a plain element-by-element union, and on arrays of 160,000 entries and
// objects of 40,000 members (the answers are checked, not the time: make bench measures that).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/claude/settings.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

constexpr size_t k_large = 160000;
// For the cases that build larger documents around the entries: enough to show the order kept
// at scale, small enough for the sanitizer build.
constexpr size_t k_medium = 40000;

Json parse(const std::string& text) {
  auto parsed = read_json(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
  return parsed ? parsed->value : Json();
}

// Equality by kind and value, element by element: what the union must agree with.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items())
      if (!b.contains(key) || !same(value, b.at(key))) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

Json plain_union(Json old_value, const Json& new_value) {
  for (const Json& element : new_value) {
    bool present = false;
    for (const Json& kept : old_value) present = present || same(kept, element);
    if (!present) old_value.push_back(element);
  }
  return old_value;
}

TEST(SettingsMergeUnion, ElementsThatLookAlikeAsTextStayApart) {
  struct Case {
    const char* name;
    const char* old_value;
    const char* new_value;
    const char* want;
  };
  const Case k_cases[] = {
      {"a string spelled like a number", "[1]", R"(["1","u1;"])", R"([1,"1","u1;"])"},
      {"strings with separators", R"(["a:b"])", R"(["a","b","a:b","s3:a:b"])", R"(["a:b","a","b","s3:a:b"])"},
      {"nested arrays split differently", "[[[1],[2]]]", "[[[1,2]],[[1],[2]]]", "[[[1],[2]],[[1,2]]]"},
      {"member names that run into values", R"([{"ab":"c"}])", R"([{"a":"bc"},{"ab":"c"}])",
       R"([{"ab":"c"},{"a":"bc"}])"},
      {"a name and a value swapped", R"([{"a":"b"}])", R"([{"b":"a"}])", R"([{"a":"b"},{"b":"a"}])"},
      {"booleans and null against strings", "[true,false,null]", R"(["t","f","n",true,null])",
       R"([true,false,null,"t","f","n"])"},
      {"zero and negative zero are the same double", "[0.0]", "[-0.0,0.5]", "[0.0,0.5]"},
      {"the integer zero is not a double", "[0]", "[0.0]", "[0,0.0]"},
      {"large integers and doubles", "[18446744073709551615]", "[18446744073709551615,1.8446744073709552e19]",
       "[18446744073709551615,1.8446744073709552e+19]"},
      {"empty containers of each kind", "[[],{}]", R"([{},[],""])", R"([[],{},""])"},
      {"objects equal whatever their order, deep", R"([{"a":{"x":1,"y":[{"p":1,"q":2}]}}])",
       R"([{"a":{"y":[{"q":2,"p":1}],"x":1}}])", R"([{"a":{"x":1,"y":[{"p":1,"q":2}]}}])"},
      {"strings with NUL and non-ASCII", R"(["a\u0000b","é"])", R"(["a","é","a\u0000b"])", R"(["a\u0000b","é","a"])"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_compact(merge_json(parse(c.old_value), parse(c.new_value))), c.want);
  }
}

// A random value from a small alphabet, so that equal elements come up often.
Json random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 0 ? 9 : 7);
  std::uniform_int_distribution<int> small(0, 2);
  switch (kind(rng)) {
    case 0: return Json();
    case 1: return Json(small(rng) == 0);
    case 2: return Json(static_cast<std::uint64_t>(small(rng)));
    case 3: return Json(-static_cast<std::int64_t>(small(rng)) - 1);
    case 4: return Json(small(rng) * 0.5);
    case 5: return Json(-0.0);
    case 6: return Json(std::string(static_cast<size_t>(small(rng)), 'a'));
    case 7: return Json(fmt::format("{}", small(rng)));
    case 8: {
      Json array = Json::array();
      for (int i = small(rng); i > 0; --i) array.push_back(random_value(rng, depth - 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int i = small(rng); i > 0; --i)
        object[std::string(1, static_cast<char>('a' + small(rng)))] = random_value(rng, depth - 1);
      return object;
    }
  }
}

TEST(SettingsMergeUnion, AgreesWithAnElementByElementUnion) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 2000; ++round) {
    Json old_value = Json::array();
    Json new_value = Json::array();
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) old_value.push_back(random_value(rng, 2));
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) new_value.push_back(random_value(rng, 2));
    const Json want = plain_union(old_value, new_value);
    const Json got = merge_json(old_value, new_value);
    ASSERT_TRUE(same(got, want) && got.size() == want.size())
        << "old " << old_value.dump() << " new " << new_value.dump() << ": got " << got.dump() << ", want "
        << want.dump();
  }
}

std::string entry(size_t i) { return fmt::format("Bash(tool-{:06})", i); }

TEST(SettingsMergeLarge, ArrayUnionKeepsFirstOccurrencesInOrder) {
  // Old: the even entries, then entry 0 again. New: every entry, backwards.
  Json old_value = Json::array();
  for (size_t i = 0; i < k_large; i += 2) old_value.push_back(entry(i));
  old_value.push_back(entry(0));
  Json new_value = Json::array();
  for (size_t i = k_large; i-- > 0;) new_value.push_back(entry(i));

  Json got = merge_json(old_value, new_value);

  ASSERT_EQ(got.size(), k_large / 2 + 1 + k_large / 2);
  for (size_t i = 0; i < k_large / 2; ++i) ASSERT_EQ(got[i], entry(2 * i)) << i;
  EXPECT_EQ(got[k_large / 2], entry(0));
  // The odd entries, in the new array's order.
  for (size_t j = 0; j < k_large / 2; ++j) ASSERT_EQ(got[k_large / 2 + 1 + j], entry(k_large - 1 - 2 * j)) << j;
  // Merging again changes nothing.
  EXPECT_EQ(merge_json(got, new_value), got);
}

TEST(SettingsMergeLarge, ObjectMergeReplacesInPlaceAndAppendsInOrder) {
  // Built as text: setting members one by one by name would itself take n^2 steps.
  std::string old_text = "{";
  for (size_t i = 0; i < k_medium; i += 2) old_text += fmt::format("{}\"{}\":[{}]", i ? "," : "", entry(i), i);
  std::string new_text = "{";
  for (size_t i = k_medium; i-- > 0;) new_text += fmt::format("\"{}\":[{}]{}", entry(i), i + 1, i ? "," : "");
  const Json old_value = parse(old_text + "}");
  const Json new_value = parse(new_text + "}");

  Json got = merge_json(old_value, new_value);

  ASSERT_EQ(got.size(), k_medium);
  size_t at = 0;
  for (const auto& [key, value] : got.items()) {
    // The old members first, each with its array extended; then the new ones, backwards.
    const size_t i = at < k_medium / 2 ? 2 * at : k_medium - 1 - 2 * (at - k_medium / 2);
    ASSERT_EQ(key, entry(i)) << at;
    const Json want = at < k_medium / 2 ? Json::array({i, i + 1}) : Json::array({i + 1});
    ASSERT_EQ(value, want) << at;
    ++at;
  }
}

// A second enrollment with a large pushed array and a large top-level object: the same file as
// the first, members in their places, the old helper removed by moving the last member.
TEST(SettingsMergeLarge, SecondEnrollmentGivesTheSameDocument) {
  Json pushed = Json::object();
  Json allow = Json::array();
  for (size_t i = 0; i < k_medium; ++i) allow.push_back(entry(i));
  pushed["permissions"] = Json{{"allow", allow}};
  for (size_t i = 0; i < 1000; ++i) pushed[fmt::format("key{}", i)] = i;

  Json first = enrolled_settings(Json::object(), "https://gw.example", "/bin/velmora", pushed);
  Json second = enrolled_settings(first, "https://gw.example", "/bin/velmora", pushed);

  EXPECT_EQ(write_pretty(second), write_pretty(first));
  ASSERT_EQ(second["permissions"]["allow"].size(), k_medium);
  EXPECT_EQ(second.size(), 1u + 1u + 1000u + 1u);

  Json with_helper = first;
  with_helper["otelHeadersHelper"] = "/old/velmora otel-headers";
  with_helper["last"] = true;
  Json third = enrolled_settings(with_helper, "https://gw.example", "/bin/velmora", pushed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : third.items()) keys.push_back(key);
  // "last" took env's place, the old helper (then the last member) went, and env came last again.
  ASSERT_EQ(keys.size(), first.size() + 1);
  EXPECT_EQ(keys[keys.size() - 3], "key999");
  EXPECT_EQ(keys[keys.size() - 2], "last");
  EXPECT_EQ(keys.back(), "env");
}

}  // namespace
}  // namespace velmora
