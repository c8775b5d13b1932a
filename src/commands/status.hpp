#pragma once

#include "lib/base/error.hpp"

namespace velmora {

struct StatusCommand {
  bool json = false;  // --json, which only status takes
};

// The `version` member of `status --json`: raised only when a member changes its meaning or
// goes away, never for a member added.
inline constexpr int k_status_json_version = 1;

// The status report on standard output; with `json`, one JSON object instead of the text.
[[nodiscard]] Result<void> run_status(const StatusCommand& command);

}  // namespace velmora
