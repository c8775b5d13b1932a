#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// "89s", "1m", "89m", "1h 30m", "24h 0m".
std::string format_duration(uint64_t seconds);

// A wall-clock time, milliseconds since the Unix epoch, in UTC by ISO 8601 as trace lines begin:
// "2027-01-04T16:30:32.123Z". Times before the epoch count as the epoch.
std::string utc_ms_text(long long ms_since_epoch);

// A time of the store (whole seconds since the epoch) in UTC: "2027-01-04T16:30:32Z".
std::string utc_text(uint64_t secs_since_epoch);

}  // namespace velmora
