#pragma once

#include "commands/cli.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// Forgets one gateway's session, or every session with --all.
[[nodiscard]] Result<void> run_logout(const LogoutCommand& command);

}  // namespace velmora
