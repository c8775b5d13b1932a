/*
 * Table test for poll_wait, which gives the pause in seconds before the next device-code poll.
 */
#include "gateway/device_grant.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr uint64_t k_largest = std::numeric_limits<uint64_t>::max();

TEST(DeviceGrant, EachPollWaitIsTheIntervalWithinItsBounds) {
  constexpr uint64_t k_now = 1'800'000'000;
  struct Case {
    const char* name;
    uint64_t interval, deadline, now, want;
  };
  // The interval is capped at 300 and at deadline minus now, and never falls below 1: 5 with 3 s
  // left gives 3. In the last row an unsigned deadline - now would wrap to a huge number and let 5
  // through instead of 1.
  const Case k_cases[] = {
      {"the gateway's interval", 5, k_now + 600, k_now, 5},
      {"0 polls every second", 0, k_now + 600, k_now, 1},
      {"at most 300 s", 301, k_now + 600, k_now, 300},
      {"1e10", 10'000'000'000, k_now + 600, k_now, 300},
      {"2^63", uint64_t{1} << 63, k_largest, k_now, 300},
      {"the largest, with the largest deadline", k_largest, k_largest, 0, 300},
      {"no longer than the code has left", 5, k_now + 3, k_now, 3},
      {"at the deadline: one second, then the code has expired", 5, k_now, k_now, 1},
      {"past the deadline", 5, k_now, k_now + 10, 1},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(poll_wait(c.interval, c.deadline, c.now), c.want);
  }
}

}  // namespace
}  // namespace velmora
