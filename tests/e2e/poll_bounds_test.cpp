// Absurd numbers from a gateway: the device flow's interval and the lifetimes of codes and tokens
// neither overflow the time arithmetic nor make the sign-in poll without waiting.

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::RunResult;
using test::TempDir;

constexpr uint64_t k_largest = std::numeric_limits<uint64_t>::max();

// The default device authorization with `expires_in` and `interval` written as the given JSON
// number texts, exactly (a JSON writer would turn 1e10 into another text).
FakeAnswer device_answer(const FakeGateway& gw, const std::string& expires_in, const std::string& interval) {
  Json d = gw.default_device_authorization();
  d["expires_in"] = 1111;
  d["interval"] = 2222;
  std::string body = test::replaced(test::replaced(d.dump(), "\"expires_in\":1111", "\"expires_in\":" + expires_in),
                                    "\"interval\":2222", "\"interval\":" + interval);
  return test::text_answer(200, body, "application/json");
}

RunResult login(const FakeGateway& gw, const TempDir& home) {
  return test::run_velmora({"login", gw.origin(), "--no-browser"}, test::file_store_run(home));
}

TEST(PollBounds, AHugeIntervalStillPollsWithinTheCodesLife) {
  struct Case {
    const char* name;
    std::string interval;
    FakeAnswer token_answer;
  };
  const FakeAnswer pending = json_answer(Json{{"error", "authorization_pending"}}, 400);
  const FakeAnswer slow_down = json_answer(Json{{"error", "slow_down"}}, 400);
  const Case k_cases[] = {
      {"1e10", "1e10", pending},
      {"2^63", "9223372036854775808", pending},
      {"the largest unsigned, then slow_down", "18446744073709551615", slow_down},
      {"1e300, then slow_down", "1e300", slow_down},
  };
  struct Run {
    std::unique_ptr<FakeGateway> gw = std::make_unique<FakeGateway>();
    std::unique_ptr<TempDir> home = std::make_unique<TempDir>();
  };
  std::vector<Run> runs(std::size(k_cases));
  std::vector<std::function<RunResult()>> jobs;
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    FakeGateway& gw = *runs[i].gw;
    gw.answer("/device", device_answer(gw, "4", k_cases[i].interval));
    gw.answer("/token", k_cases[i].token_answer);
    jobs.push_back([&run = runs[i]] { return login(*run.gw, *run.home); });
  }
  std::vector<RunResult> results = test::run_concurrently(jobs);
  for (size_t i = 0; i < std::size(k_cases); ++i) {
    SCOPED_TRACE(k_cases[i].name);
    const RunResult& r = results[i];
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("velmora: the sign-in code expired before it was confirmed\n")) << r.err;
    // The code lives 4 s: a poll at most each second of it.
    EXPECT_LE(runs[i].gw->requests_to("/token").size(), 4u);
  }
}

TEST(PollBounds, HugeLifetimesSaturateAtTheLargestTime) {
  FakeGateway gw;
  TempDir home;
  // A code that never ends, polled at once; a token that never ends.
  gw.answer("/device", device_answer(gw, "1e30", "0"));
  Json tokens = gw.default_tokens();
  tokens["expires_in"] = 3333;
  const std::string endless = test::replaced(tokens.dump(), "\"expires_in\":3333", "\"expires_in\":1e30");
  gw.answer("/token", test::text_answer(200, endless, "application/json"));
  RunResult r = login(gw, home);
  ASSERT_EQ(r.status, 0) << r.err;
  Json stored = test::read_credentials(home);
  const Json& slot = stored["sessions"][gw.origin()];
  EXPECT_EQ(slot.value("expires_at", uint64_t{0}), k_largest) << stored.dump();

  // Such a session is never due, and reads as one.
  RunResult token = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, tokens["access_token"].get<std::string>() + "\n");
  EXPECT_EQ(gw.requests_to("/token").size(), 1u);

  // A renewal answered with an endless lifetime ends at the largest time too.
  test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, 60));
  RunResult renewed = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out, tokens["access_token"].get<std::string>() + "\n");
  EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()].value("expires_at", uint64_t{0}), k_largest);
}

}  // namespace
}  // namespace velmora
