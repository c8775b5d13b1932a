#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/runner.hpp"

namespace velmora::test {

// `count` plain `token` runs with `options`, all started at once (as Claude Code starts its
// helpers); their results in order.
std::vector<RunResult> token_runs_at_once(size_t count, const RunOptions& options);

// Each of `results` ended with status 0, printed `out` and wrote nothing to standard error.
void expect_every_run_printed(const std::vector<RunResult>& results, const std::string& out);

}  // namespace velmora::test
