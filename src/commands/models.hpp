#pragma once

#include "commands/cli.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// Lists the gateway's models, one per line.
[[nodiscard]] Result<void> run_models(const ModelsCommand& command);

}  // namespace velmora
