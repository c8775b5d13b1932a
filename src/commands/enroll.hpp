#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace velmora {

struct EnrollCommand {
  std::optional<std::string> gateway;
  bool no_browser = false;
  bool global = false;
};

// Signs in when needed and writes the settings that point Claude Code at the gateway.
[[nodiscard]] Result<void> run_enroll(const EnrollCommand& command);

}  // namespace velmora
