#pragma once

#include "lib/base/error.hpp"

namespace velmora {

// The status report on standard output.
[[nodiscard]] Result<void> run_status();

}  // namespace velmora
