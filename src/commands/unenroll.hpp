#pragma once

#include "commands/cli.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// Undoes enroll on the per-launch settings file, or on Claude Code's settings.json with --global.
[[nodiscard]] Result<void> run_unenroll(const UnenrollCommand& command);

}  // namespace velmora
