#pragma once

#include "lib/error.hpp"

namespace velmora {

// The status report on standard output.
[[nodiscard]] Result<void> run_status();

}  // namespace velmora
