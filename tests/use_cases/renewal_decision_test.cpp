// When a session is due for renewal: the threshold of the first look (half the lifetime, at
// most 15 minutes for `token` and 35 for `otel-headers`) and the second look under the lock,
// which judges a session renewed meanwhile by the smaller of that threshold and its own.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "use_cases/renewal.hpp"

namespace velmora {
namespace {

constexpr uint64_t k_now = 1'800'000'000;
constexpr uint64_t k_min = 60;

// A session `lifetime` seconds long that ends `left` seconds after k_now (negative: before).
Session lasting(int64_t lifetime, int64_t left) {
  const uint64_t expires = static_cast<uint64_t>(static_cast<int64_t>(k_now) + left);
  return {"jwt", "rt", "https://gw.example/token", static_cast<uint64_t>(static_cast<int64_t>(expires) - lifetime),
          expires};
}

TEST(RenewalDecision, FirstLookIsDueWithinHalfTheLifetimeOrTheMargin) {
  struct Case {
    const char* name;
    uint64_t margin;
    Session session;
    uint64_t want_threshold;
    bool want_due;
  };
  const Case k_cases[] = {
      {"token, an hour, 16 min left", k_token_margin, lasting(60 * k_min, 16 * k_min), 15 * k_min, false},
      {"token, an hour, 15 min and 1 s left", k_token_margin, lasting(60 * k_min, 15 * k_min + 1), 15 * k_min, false},
      {"token, an hour, 15 min left", k_token_margin, lasting(60 * k_min, 15 * k_min), 15 * k_min, true},
      {"token, an hour, 1 min left", k_token_margin, lasting(60 * k_min, k_min), 15 * k_min, true},
      {"token, 20 min, 11 min left", k_token_margin, lasting(20 * k_min, 11 * k_min), 10 * k_min, false},
      {"token, 20 min, 10 min left", k_token_margin, lasting(20 * k_min, 10 * k_min), 10 * k_min, true},
      {"token, ended", k_token_margin, lasting(60 * k_min, -10), 15 * k_min, true},
      {"otel-headers, an hour, 31 min left", k_otel_margin, lasting(60 * k_min, 31 * k_min), 30 * k_min, false},
      {"otel-headers, an hour, 30 min left", k_otel_margin, lasting(60 * k_min, 30 * k_min), 30 * k_min, true},
      {"otel-headers, two hours, 36 min left", k_otel_margin, lasting(120 * k_min, 36 * k_min), 35 * k_min, false},
      {"otel-headers, two hours, 35 min left", k_otel_margin, lasting(120 * k_min, 35 * k_min), 35 * k_min, true},
      {"ends before it was issued, 1 min left", k_token_margin, lasting(-10 * k_min, k_min), 0, false},
      {"ends before it was issued, ending now", k_token_margin, lasting(-10 * k_min, 0), 0, true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    const uint64_t threshold = renewal_threshold(c.session, c.margin);
    EXPECT_EQ(threshold, c.want_threshold);
    EXPECT_EQ(renewal_due(c.session, threshold, k_now), c.want_due);
  }
}

TEST(RenewalDecision, TheEndOfTheClockDoesNotWrapAround) {
  constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
  const Session s{"jwt", "rt", "https://gw.example/token", k_max - 2000, k_max - 1};
  EXPECT_TRUE(renewal_due(s, 900, k_max - 100));
  EXPECT_FALSE(renewal_due(s, 900, k_max - 2000));
}

TEST(RenewalDecision, LaterLooksTakeTheSmallerOfTheFirstThresholdAndTheSessionsOwn) {
  struct Case {
    const char* name;
    uint64_t margin;
    Session first;     // as the first look found it
    Session reloaded;  // as a later look finds it
    uint64_t want_threshold;
    bool want_due;
  };
  const Session token_hour_due = lasting(60 * k_min, 10 * k_min);
  const Case k_cases[] = {
      {"the same session, still due", k_token_margin, token_hour_due, token_hour_due, 15 * k_min, true},
      {"renewed meanwhile for an hour", k_token_margin, token_hour_due, lasting(60 * k_min, 59 * k_min), 15 * k_min,
       false},
      // Due by the first threshold: judged by it, each queued run would renew again.
      {"renewed meanwhile for 10 min, 8 min left", k_token_margin, token_hour_due, lasting(10 * k_min, 8 * k_min),
       5 * k_min, false},
      {"renewed for 10 min, in its last half", k_token_margin, token_hour_due, lasting(10 * k_min, 4 * k_min),
       5 * k_min, true},
      // A longer-lived session never raises the threshold of the first look.
      {"first 20 min, renewed for 4 h, 12 min left", k_token_margin, lasting(20 * k_min, 5 * k_min),
       lasting(240 * k_min, 12 * k_min), 10 * k_min, false},
      {"first 20 min, renewed for 4 h, 10 min left", k_token_margin, lasting(20 * k_min, 5 * k_min),
       lasting(240 * k_min, 10 * k_min), 10 * k_min, true},
      {"otel-headers, renewed for an hour, 32 min left", k_otel_margin, lasting(120 * k_min, 20 * k_min),
       lasting(60 * k_min, 32 * k_min), 30 * k_min, false},
      {"reloaded ends before it was issued", k_token_margin, token_hour_due, lasting(-5 * k_min, k_min), 0, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    const uint64_t first = renewal_threshold(c.first, c.margin);
    ASSERT_TRUE(renewal_due(c.first, first, k_now)) << "a second look follows a due first one";
    const uint64_t threshold = later_look_threshold(c.reloaded, first, c.margin);
    EXPECT_EQ(threshold, c.want_threshold);
    EXPECT_EQ(renewal_due(c.reloaded, threshold, k_now), c.want_due);
  }
}

}  // namespace
}  // namespace velmora
