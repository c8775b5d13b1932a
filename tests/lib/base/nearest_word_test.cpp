#include "lib/base/nearest_word.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(EditDistance, CountsEachKindOfEditOnceAndIgnoresCase) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    size_t want;
  };
  const Case k_cases[] = {
      {"equal", "status", "status", 0},
      {"both empty", "", "", 0},
      {"from empty", "", "abc", 3},
      {"to empty", "abc", "", 3},
      {"case alone", "TOKEN", "token", 0},
      {"one inserted", "stats", "status", 1},
      {"one deleted", "logoutt", "logout", 1},
      {"one replaced", "lagout", "logout", 1},
      {"neighbours swapped", "tokne", "token", 1},
      {"swap with a case slip", "tOKNE", "token", 1},
      {"swap at the start", "otken", "token", 1},
      {"swap and an insert", "tkoenn", "token", 2},
      {"two replaced", "tuken!", "token?", 2},
      {"nothing alike", "abc", "xyz", 3},
      {"far apart lengths", "a", "abcdef", 5},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit_distance(c.a, c.b), c.want);
    EXPECT_EQ(edit_distance(c.b, c.a), c.want) << "the distance is the same both ways";
  }
}

TEST(NearestWord, NamesTheFirstNearWordWithinAThirdOfItsLength) {
  constexpr std::array<std::string_view, 8> k_words = {"--gateway", "--no-browser", "--global", "--all",
                                                       "--help",    "--version",    "-h",       "-V"};
  struct Case {
    const char* name;
    std::string_view typed;
    std::optional<std::string_view> want;
  };
  const Case k_cases[] = {
      {"exact word", "--global", "--global"},
      {"one slip in a long word", "--gatway", "--gateway"},
      {"two slips in a long word", "--no-browsre-", "--no-browser"},
      {"three slips are too many", "--gtwy", std::nullopt},
      {"short word needs a case slip", "-v", "-V"},
      {"short word, other letter", "-x", std::nullopt},
      {"a lone dash names nothing", "-", std::nullopt},
      {"two dashes name nothing", "--", std::nullopt},
      {"the first of equally near words", "--hlp", "--help"},
      {"the nearer of two", "--globall", "--global"},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest_word(c.typed, k_words), c.want);
  }
}

TEST(NearestWord, TakesTheEarlierOfTwoWordsAtTheSameDistance) {
  constexpr std::array<std::string_view, 2> k_ab = {"status", "statue"};
  constexpr std::array<std::string_view, 2> k_ba = {"statue", "status"};
  EXPECT_EQ(nearest_word("statux", k_ab), "status");
  EXPECT_EQ(nearest_word("statux", k_ba), "statue");
}

TEST(NearestWord, NoWordsNoneNear) {
  EXPECT_EQ(nearest_word("token", std::span<const std::string_view>()), std::nullopt);
}

}  // namespace
}  // namespace velmora
