#include "lib/base/time_text.hpp"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TimeText, ShortDurations) {
  struct Case {
    uint64_t seconds;
    std::string_view want;
  };
  const Case k_cases[] = {
      {0, "0s"},       {89, "89s"},
      {90, "1m"},      {119, "1m"},
      {5399, "89m"},   {5400, "1h 30m"},
      {7261, "2h 1m"}, {86400, "24h 0m"},
      {3600, "60m"},   {18446744073709551615u, "5124095576030431h 0m"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_duration(c.seconds), c.want);
  }
}

TEST(TimeText, WallClockInUtcByIso8601) {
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
