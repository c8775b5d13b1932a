#pragma once

#include "commands/cli.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// Runs one parsed command.
[[nodiscard]] Result<void> run(const ParsedCommand& command);

// The whole program: parse, run, print an error once as "velmora: {}", give the exit status.
int run_main(int argc, char** argv);

}  // namespace velmora
