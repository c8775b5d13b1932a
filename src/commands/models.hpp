#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace velmora {

struct ModelsCommand {
  std::optional<std::string> gateway;
};

// Lists the gateway's models, one per line.
[[nodiscard]] Result<void> run_models(const ModelsCommand& command);

}  // namespace velmora
