// `velmora otel-headers` with the signal-specific endpoint variables, which an exporter takes
// before the generic one: the header object only when every endpoint that is set is the gateway.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::RunResult;
using test::TempDir;

constexpr const char* k_generic = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr const char* k_metrics = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
constexpr const char* k_logs = "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT";
constexpr const char* k_traces = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";

// Pass the value as it is printed, which differs from the value set when that is not UTF-8: the
// byte \xff comes out as the replacement character, \xef\xbf\xbd.
std::string notice(const std::string& variable, const std::string& value) {
  return "velmora: " + variable + " is " + value + ", not the gateway; withholding the session token\n";
}

TEST(OtelEndpointsEndToEnd, EverySetEndpointMustNameTheGateway) {
  // One gateway serves the whole table because the cases embed its origin and port; only the home
  // is new for each run.
  FakeGateway gw;
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  const std::string header = "{\"Authorization\":\"Bearer " + jwt + "\"}\n";
  const std::string collector = "http://localhost:4318";
  const std::string on_gateway = gw.url("/v1/metrics");
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> withheld;  // the notice, when the token is withheld
  };
  // The comparison is by origin, so any path on the gateway passes, while the same host with the
  // port one higher does not. An empty variable counts as unset. A value that is not UTF-8
  // withholds the token even when it starts with the gateway's origin. Only one notice is printed:
  // the generic variable comes before the signals' own, and logs before traces.
  const Case k_cases[] = {
      {"none set", {}, std::nullopt},
      {"every one on the gateway",
       {{k_generic, gw.origin()}, {k_metrics, on_gateway}, {k_logs, gw.url("/v1/logs")}, {k_traces, gw.url("/")}},
       std::nullopt},
      {"only a signal's own, on the gateway", {{k_traces, gw.url("/v1/traces")}}, std::nullopt},
      {"signal endpoints set but empty",
       {{k_generic, gw.origin()}, {k_metrics, ""}, {k_logs, ""}, {k_traces, ""}},
       std::nullopt},
      {"metrics elsewhere, generic on the gateway",
       {{k_generic, gw.origin()}, {k_metrics, collector}},
       notice(k_metrics, collector)},
      {"metrics elsewhere, generic unset", {{k_metrics, collector}}, notice(k_metrics, collector)},
      {"logs elsewhere",
       {{k_generic, gw.origin()}, {k_metrics, on_gateway}, {k_logs, "collector.example"}},
       notice(k_logs, "collector.example")},
      {"traces on another port of the gateway's host",
       {{k_traces, "http://127.0.0.1:" + std::to_string(gw.port() + 1) + "/v1/traces"}},
       notice(k_traces, "http://127.0.0.1:" + std::to_string(gw.port() + 1) + "/v1/traces")},
      {"a signal's own that is not UTF-8",
       {{k_metrics, "http://collector.example/\xff"}},
       notice(k_metrics, "http://collector.example/\xef\xbf\xbd")},
      {"the generic one not UTF-8",
       {{k_generic, "http://evil.example:4318/\xff"}},
       notice(k_generic, "http://evil.example:4318/\xef\xbf\xbd")},
      {"the generic one not UTF-8 on the gateway's origin",
       {{k_generic, gw.url("/\xff")}},
       notice(k_generic, gw.url("/\xef\xbf\xbd"))},
      {"the generic one not UTF-8, the signals' own on the gateway",
       {{k_generic, "http://evil.example:4318/\xff"},
        {k_metrics, on_gateway},
        {k_logs, gw.url("/v1/logs")},
        {k_traces, gw.url("/v1/traces")}},
       notice(k_generic, "http://evil.example:4318/\xef\xbf\xbd")},
      {"generic elsewhere is named first, byte for byte",
       {{k_generic, collector}, {k_metrics, "other.example"}},
       notice(k_generic, collector)},
      {"the first signal elsewhere is named",
       {{k_metrics, on_gateway}, {k_logs, "a.example"}, {k_traces, "b.example"}},
       notice(k_logs, "a.example")},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // The session is not due, so the token printed is the seeded one and no renewal request
    // disturbs the final check on the gateway.
    test::seed_file_session(home, gw.origin(), test::session_ending_in(jwt, "rt-1", gw.url("/token"), 7200, 7000));
    test::RunOptions options = test::file_store_run(home);
    for (const auto& [name, value] : c.env) options.env[name] = value;
    RunResult r = test::run_velmora({"otel-headers"}, options);
    // Withholding is not a failure: the status stays 0 and stdout is still a valid JSON object,
    // just an empty one, with the reason on stderr.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.withheld ? "{}\n" : header);
    EXPECT_EQ(r.err, c.withheld.value_or(""));
  }
  // Checked once after the loop, this covers every case: the command decides from the stored
  // session and the environment alone, without contacting the gateway.
  EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
}  // namespace velmora
