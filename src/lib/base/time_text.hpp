#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// "89s", "1m", "89m", "1h 30m", "24h 0m".
std::string format_duration(uint64_t seconds);

}  // namespace velmora
