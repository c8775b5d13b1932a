/*
 * Checks how Unix times in milliseconds and in seconds become UTC text, with fixed inputs and no
 * clock.
 */
#include "lib/os/trace.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TraceTimes, WallClockInUtcByIso8601) {
  struct Case {
    long long ms;
    const char* text;
  };
  // Milliseconds keep three digits: the remainder 1 of 1'799'999'999'001 prints as .001. Negative
  // times are clamped to the epoch.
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
