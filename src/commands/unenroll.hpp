#pragma once

#include "lib/base/error.hpp"

namespace velmora {

struct UnenrollCommand {
  bool global = false;
};

// Undoes enroll on the per-launch settings file, or on Claude Code's settings.json with --global.
[[nodiscard]] Result<void> run_unenroll(const UnenrollCommand& command);

}  // namespace velmora
