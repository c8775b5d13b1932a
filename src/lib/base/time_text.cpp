#include "lib/base/time_text.hpp"

#include <fmt/format.h>

namespace velmora {

std::string format_duration(uint64_t seconds) {
  if (seconds < 90) return fmt::format("{}s", seconds);
  if (seconds < 5400) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
}

}  // namespace velmora
