// A renewal whose new lifetime is shorter than the old session's threshold: the runs that
// waited for it count it as fresh by its own threshold, so it is made once.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/renewal_runs.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::RotatingTokenEndpoint;
using test::RunResult;
using test::TempDir;

TEST(RenewalLifetimeEndToEnd, ShortRenewalIsMadeOnceForParallelRuns) {
  FakeGateway gw;
  // 300 s, against a threshold of 900 s for the hour-long session it replaces. The slow answer
  // keeps the other runs waiting for the lock.
  RotatingTokenEndpoint tokens(gw, {.delay = 500ms, .expires_in = 300, .on_refresh = {}});
  TempDir home;
  test::seed_due(home, gw);

  test::expect_every_run_printed(test::token_runs_at_once(20, test::file_store_run(home)), "jwt-1\n");
  EXPECT_EQ(tokens.refreshes(), 1);
  EXPECT_EQ(tokens.refused(), 0);

  // The short session is fresh by its own threshold (150 s): no lock, no write, no request.
  const std::string path = test::credentials_path(home);
  const std::string before = test::read_file(path);
  struct stat st_before {};
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "jwt-1\n");
  EXPECT_EQ(r.err, "");
  struct stat st_after {};
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});
  EXPECT_EQ(tokens.refreshes(), 1);
}

}  // namespace
}  // namespace velmora
