#include "gateway/model_list.hpp"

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

// Each shape of answer: the "data" list handed on entry by entry as it came, or nullopt when
// the gateway serves no models.
TEST(ModelList, AnswerShapes) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<Json> want;
  };
  // Entries are not checked here: the command prints what it can of each.
  const Json models = Json::array({Json{{"id", "m-1"}, {"display_name", "M 1"}}, 7, Json{{"name", "no id"}}});
  const Case k_cases[] = {
      {"the data list, others ignored", json_answer(Json{{"object", "list"}, {"data", models}}), models},
      {"404", json_answer(Json{{"data", models}}, 404), std::nullopt},
      {"data empty", json_answer(Json{{"data", Json::array()}}), std::nullopt},
      {"data an object", json_answer(Json{{"data", Json{{"id", "m"}}}}), std::nullopt},
      {"data null", json_answer(Json{{"data", nullptr}}), std::nullopt},
      {"no data member", json_answer(Json{{"models", models}}), std::nullopt},
      {"the answer a list", json_answer(models), std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.answer("/v1/models", c.answer);
    auto got = fetch_models(gateway.origin(), "jwt-1");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(**got, *c.want);
    }
    auto seen = gateway.requests_to("/v1/models");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer jwt-1");
  }
}

TEST(ModelList, FailuresOfTheRequestPassUp) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* failure_tail;  // after "{origin}"
  };
  const Case k_cases[] = {
      {"not JSON", text_answer(200, "<html>"), "/v1/models: error decoding response body"},
      {"500", json_answer(Json{{"data", Json::array({1})}}, 500), "/v1/models: HTTP 500"},
      {"403", json_answer(Json::object(), 403), " rejected the session token"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.answer("/v1/models", c.answer);
    auto got = fetch_models(gateway.origin(), "jwt-1");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, gateway.origin() + c.failure_tail);
  }
}

}  // namespace
}  // namespace velmora
