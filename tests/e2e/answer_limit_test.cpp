// Answers of any size end at their limit: a 2 GB body, streamed by the fake gateway with a
// content-length or in chunks, on every kind of request the tool makes.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/http.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::default_link;
using test::FakeAnswer;
using test::FakeGateway;
using test::RunResult;
using test::sign_in_lines;
using test::TempDir;

constexpr uint64_t k_two_gb = uint64_t{2} << 30;
constexpr long k_peak_rss_bound_kib = 100 * 1024;

// Runs the binary through the peak-memory launcher; the figure is the run's own peak RSS.
RunResult run_measured(const std::vector<std::string>& args, const TempDir& home, long& peak_rss_kib) {
  const std::string report = home / "peak-rss";
  std::vector<std::string> launcher_args = {report, VELMORA_BINARY};
  launcher_args.insert(launcher_args.end(), args.begin(), args.end());
  RunResult r = test::run_program(VELMORA_PEAK_RSS, launcher_args, test::file_store_run(home));
  // "0" first: an empty report reads as 0. Appended, not "0" + text, which g++ 12 warns of at -O2.
  std::string figure = "0";
  figure += test::read_file(report);
  peak_rss_kib = std::stol(figure);
  return r;
}

// What a run that receives no large answer costs: the sanitizer build's instrumentation alone
// takes tens of MB.
long baseline_peak_rss_kib() {
  TempDir home;
  long peak = 0;
  RunResult r = run_measured({"version"}, home, peak);
  EXPECT_EQ(r.status, 0) << r.err;
  return peak;
}

FakeAnswer huge_answer(bool chunked, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.streamed_size = k_two_gb;
  a.chunked = chunked;
  return a;
}

RunResult login(const FakeGateway& gw, const TempDir& home, long& peak) {
  return run_measured({"login", gw.origin(), "--no-browser"}, home, peak);
}

// A session for `gw` that ends `left` seconds from now; due for renewal when `left` < 900.
void seed(const TempDir& home, const FakeGateway& gw, int64_t left) {
  test::seed_file_session(home, gw.origin(), test::session_ending_in("old.jwt", "rt-1", gw.url("/token"), 3600, left));
}

struct Expected {
  int status;
  std::string out;
  std::string err;
};

struct Case {
  const char* name;
  std::string path;  // answered with 2 GB
  std::function<RunResult(const FakeGateway&, const TempDir&, long& peak_rss_kib)> run;
  std::function<Expected(const FakeGateway&)> want;
};

TEST(AnswerLimit, TwoGigabyteAnswersEndAtTheLimitOfTheirKind) {
  const long baseline = baseline_peak_rss_kib();
  ASSERT_GT(baseline, 0);
  const Case k_cases[] = {
      {"discovery", "/.well-known/oauth-authorization-server", login,
       [](const FakeGateway& gw) {
         return Expected{
             1, "",
             "velmora: " + gw.url("/.well-known/oauth-authorization-server") + ": response body larger than 1 MiB\n"};
       }},
      {"device authorization", "/device", login,
       [](const FakeGateway& gw) {
         return Expected{1, "", "velmora: " + gw.url("/device") + ": response body larger than 1 MiB\n"};
       }},
      {"device-flow token request", "/token", login,
       [](const FakeGateway& gw) {
         return Expected{
             1, "",
             sign_in_lines(default_link(gw)) + "velmora: " + gw.url("/token") + ": response body larger than 1 MiB\n"};
       }},
      {"renewal of an ended token", "/token",
       [](const FakeGateway& gw, const TempDir& home, long& peak) {
         seed(home, gw, -60);
         return run_measured({"token"}, home, peak);
       },
       [](const FakeGateway& gw) {
         return Expected{1, "",
                         "velmora: could not renew the session for " + gw.origin() + ": " + gw.url("/token") +
                             ": response body larger than 1 MiB\n"};
       }},
      {"renewal of a token still valid: a soft failure", "/token",
       [](const FakeGateway& gw, const TempDir& home, long& peak) {
         seed(home, gw, 300);
         return run_measured({"token"}, home, peak);
       },
       [](const FakeGateway& gw) {
         return Expected{0, "old.jwt\n",
                         "velmora: could not renew the session (" + gw.url("/token") +
                             ": response body larger than 1 MiB); using the current token\n"};
       }},
      {"model list", "/v1/models",
       [](const FakeGateway& gw, const TempDir& home, long& peak) {
         seed(home, gw, 3000);
         return run_measured({"models"}, home, peak);
       },
       [](const FakeGateway& gw) {
         return Expected{1, "", "velmora: " + gw.url("/v1/models") + ": response body larger than 16 MiB\n"};
       }},
      {"pushed settings", "/managed/settings",
       [](const FakeGateway& gw, const TempDir& home, long& peak) {
         seed(home, gw, 3000);
         return run_measured({"enroll", gw.origin()}, home, peak);
       },
       [](const FakeGateway& gw) {
         return Expected{1, "", "velmora: " + gw.url("/managed/settings") + ": response body larger than 16 MiB\n"};
       }},
  };
  for (const auto& c : k_cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? ", chunked" : ", with content-length"));
      FakeGateway gw;
      TempDir home;
      gw.answer(c.path, huge_answer(chunked));
      auto started = std::chrono::steady_clock::now();
      long peak = 0;
      RunResult r = c.run(gw, home, peak);
      auto took = std::chrono::steady_clock::now() - started;

      Expected want = c.want(gw);
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.out, want.out);
      EXPECT_EQ(r.err, want.err);
      // A sanity bound, far above the fraction of a second this takes; the sign-in case
      // includes its one-second poll interval.
      EXPECT_LT(took, 10s);
      // A run that wrote no figure would pass the bound below.
      ASSERT_GT(peak, 0) << "no peak RSS reported";
#if defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(peak - baseline, k_peak_rss_bound_kib) << "peak RSS " << peak << " KiB, baseline " << baseline;
#else
      EXPECT_LT(peak, k_peak_rss_bound_kib) << "peak RSS " << peak << " KiB";
#endif
      // The transfer was cut off near the limit, not read to its end.
      EXPECT_LT(gw.streamed_bytes(), uint64_t{64} << 20);
      std::fprintf(stderr, "[ %s%s: %.2f s, peak RSS %ld KiB (a bare run: %ld KiB), %.1f MiB sent ]\n", c.name,
                   chunked ? ", chunked" : "", std::chrono::duration<double>(took).count(), peak, baseline,
                   static_cast<double>(gw.streamed_bytes()) / (1 << 20));
    }
  }
}

}  // namespace
}  // namespace velmora
