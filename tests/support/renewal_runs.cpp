/*
 * Starts several `token` commands concurrently and checks that all of them gave the same clean
 * result.
 */
#include "support/renewal_runs.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/seed.hpp"

namespace velmora::test {

std::vector<RunResult> token_runs_at_once(size_t count, const RunOptions& options) {
  std::vector<std::function<RunResult()>> jobs(count, [&options] { return run_velmora({"token"}, options); });
  return run_concurrently(jobs);
}

void expect_every_run_printed(const std::vector<RunResult>& results, const std::string& out) {
  for (size_t i = 0; i < results.size(); ++i) {
    // Adds the run's index to each failure message, which would otherwise not tell which run went
    // wrong.
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    EXPECT_EQ(results[i].out, out);
    EXPECT_EQ(results[i].err, "");
  }
}

}  // namespace velmora::test
