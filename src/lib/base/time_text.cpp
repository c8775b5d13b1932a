#include "lib/base/time_text.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace velmora {

std::string format_duration(uint64_t seconds) {
  if (seconds < 90) return fmt::format("{}s", seconds);
  if (seconds < 5400) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
}

namespace {

// "2027-01-04T16:30:32" for whole seconds since the epoch.
std::string utc_seconds_text(uint64_t secs) {
  // time_t holds any time of the store on a 64-bit system; a larger one is shown as the largest.
  const time_t t = secs > static_cast<uint64_t>(std::numeric_limits<time_t>::max()) ? std::numeric_limits<time_t>::max()
                                                                                    : static_cast<time_t>(secs);
  std::tm parts{};
  if (!::gmtime_r(&t, &parts)) return fmt::format("@{}", secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900L, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::string utc_ms_text(long long ms_since_epoch) {
  if (ms_since_epoch < 0) ms_since_epoch = 0;
  return fmt::format("{}.{:03}Z", utc_seconds_text(static_cast<uint64_t>(ms_since_epoch / 1000)),
                     ms_since_epoch % 1000);
}

std::string utc_text(uint64_t secs_since_epoch) { return utc_seconds_text(secs_since_epoch) + "Z"; }

}  // namespace velmora
