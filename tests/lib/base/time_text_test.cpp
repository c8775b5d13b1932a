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

}  // namespace
}  // namespace velmora
