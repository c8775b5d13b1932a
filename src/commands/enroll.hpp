#pragma once

#include "commands/cli.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// Signs in when needed and writes the settings that point Claude Code at the gateway.
[[nodiscard]] Result<void> run_enroll(const EnrollCommand& command);

}  // namespace velmora
