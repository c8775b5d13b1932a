#pragma once

#include <string>

#include "lib/base/error.hpp"

namespace velmora {

struct LoginCommand {
  std::string gateway;
  bool no_browser = false;
};

// Signs in to the gateway through its device grant and keeps the session.
[[nodiscard]] Result<void> run_login(const LoginCommand& command);

}  // namespace velmora
