#include "gateway/managed_settings.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"

namespace velmora {
namespace {

using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::text_answer;

// Each shape of answer: the settings object handed on as it came, nullopt for none pushed, or
// the failure (after "{origin}").
TEST(ManagedSettings, AnswerShapes) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<Json> want;  // when it succeeds
    const char* failure_tail;  // nullptr: succeeds
  };
  const Json settings{{"model", "opus"}, {"env", Json{{"A", "1"}}}};
  const Case k_cases[] = {
      {"the settings object, others ignored", json_answer(Json{{"settings", settings}, {"v", 2}}), settings, nullptr},
      {"an empty settings object", json_answer(Json{{"settings", Json::object()}}), Json::object(), nullptr},
      {"404: none pushed", json_answer(Json{{"settings", settings}}, 404), std::nullopt, nullptr},
      {"no settings member", json_answer(Json{{"setting", settings}}), {}, "/managed/settings: no settings object"},
      {"settings null", json_answer(Json{{"settings", nullptr}}), {}, "/managed/settings: no settings object"},
      {"settings a list", json_answer(Json{{"settings", Json::array()}}), {}, "/managed/settings: no settings object"},
      {"settings a text", json_answer(Json{{"settings", "{}"}}), {}, "/managed/settings: no settings object"},
      {"the answer a list", json_answer(Json::array({settings})), {}, "/managed/settings: no settings object"},
      {"not JSON", text_answer(200, "<html>"), {}, "/managed/settings: error decoding response body"},
      {"500", json_answer(Json{{"settings", settings}}, 500), {}, "/managed/settings: HTTP 500"},
      {"401", json_answer(Json{{"settings", settings}}, 401), {}, " rejected the session token"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.answer("/managed/settings", c.answer);
    auto got = fetch_managed_settings(gateway.origin(), "jwt-1");
    if (c.failure_tail) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, gateway.origin() + c.failure_tail);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(**got, *c.want);
    }
    auto seen = gateway.requests_to("/managed/settings");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer jwt-1");
  }
}

}  // namespace
}  // namespace velmora
