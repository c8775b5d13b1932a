#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace velmora {

struct LogoutCommand {
  std::optional<std::string> gateway;
  bool all = false;
};

// Forgets one gateway's session, or every session with --all.
[[nodiscard]] Result<void> run_logout(const LogoutCommand& command);

}  // namespace velmora
