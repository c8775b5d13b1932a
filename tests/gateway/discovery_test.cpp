/*
 * Checks how a gateway's discovery document is requested, decoded and refused, against a fake
 * gateway on loopback. A test registers an answer for the well-known path, calls discover, and
 * compares either the whole Discovery value or the whole error text. The failures fall into
 * separate groups with their own wording: a status outside success, a body that arrives but cannot
 * be decoded, a body cut short, and no answer at all. Answers must be registered before discover
 * runs, because it sends the request at once.
 */
#include "gateway/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"

namespace velmora {
namespace {

using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::text_answer;

constexpr const char* k_path = "/.well-known/oauth-authorization-server";

// A new handle per call means that no connection is carried over from an earlier fetch.
Result<Discovery> discover(const FakeGateway& gateway) {
  GatewayHandle handle = new_gateway_handle(gateway.origin());
  return fetch_discovery(handle);
}

TEST(Discovery, RequestIsAPlainGetOfTheWellKnownPath) {
  FakeGateway gateway;
  auto got = discover(gateway);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The fake's default document carries protocol version 1 and endpoints under its own origin, so
  // this test registers no answer.
  EXPECT_EQ(*got, (Discovery{gateway.origin(), gateway.url("/device"), gateway.url("/token"), 1}));

  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, k_path);
  EXPECT_EQ(seen[0].body, "");
  // The match is exact apart from order, so an added authorization or cookie header would fail the
  // test.
  EXPECT_THAT(seen[0].header_names, testing::UnorderedElementsAre("Host", "user-agent", "accept"));
}

TEST(Discovery, Documents) {
  const std::string k_undecodable = "error decoding response body";
  struct Case {
    const char* name;
    std::string body;  // "{o}" stands for the gateway origin
    std::optional<uint64_t> version;
    bool ok = true;
  };
  // The members come without their braces, so that a case can append another member before closing
  // the object.
  const std::string base =
      R"("issuer":"{o}","device_authorization_endpoint":"{o}/device","token_endpoint":"{o}/token")";
  // The version must be null, absent or a non-negative integer, so "1", -1 and 1.5 spoil the whole
  // document. The array form is read by position and needs exactly four elements: there a null
  // version is accepted but a missing one is not.
  const Case k_cases[] = {
      {"version absent", "{" + base + "}", {}},
      {"version 7", "{" + base + R"(,"gateway_protocol_version":7})", 7},
      {"version null", "{" + base + R"(,"gateway_protocol_version":null})", {}},
      {"members in another order, others ignored",
       R"({"token_endpoint":"{o}/token","x":[1],"issuer":"{o}","device_authorization_endpoint":"{o}/device"})",
       {}},
      {"array of four", R"(["{o}","{o}/device","{o}/token",3])", 3},
      {"array of four, version null", R"(["{o}","{o}/device","{o}/token",null])", {}},
      {"version as text", "{" + base + R"(,"gateway_protocol_version":"1"})", {}, false},
      {"version negative", "{" + base + R"(,"gateway_protocol_version":-1})", {}, false},
      {"version fraction", "{" + base + R"(,"gateway_protocol_version":1.5})", {}, false},
      {"issuer missing", R"({"device_authorization_endpoint":"{o}/device","token_endpoint":"{o}/token"})", {}, false},
      {"issuer not text",
       R"({"issuer":1,"device_authorization_endpoint":"{o}/device","token_endpoint":"{o}/token"})",
       {},
       false},
      {"token_endpoint repeated", "{" + base + R"(,"token_endpoint":"{o}/other"})", {}, false},
      {"two objects one after the other", "{" + base + "}{" + base + "}", {}, false},
      {"array of three", R"(["{o}","{o}/device","{o}/token"])", {}, false},
      {"array of five", R"(["{o}","{o}/device","{o}/token",1,2])", {}, false},
      {"not JSON", "<html></html>", {}, false},
      {"empty body", "", {}, false},
      {"not an object", "\"{o}\"", {}, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    std::string body = c.body;
    // The search restarts from the beginning after each replacement. It ends because an origin
    // never contains "{o}".
    for (auto at = body.find("{o}"); at != std::string::npos; at = body.find("{o}"))
      body.replace(at, 3, gateway.origin());
    gateway.answer(k_path, text_answer(200, body, "application/json"));

    auto got = discover(gateway);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, (Discovery{gateway.origin(), gateway.url("/device"), gateway.url("/token"), c.version}));
    } else {
      ASSERT_FALSE(got.has_value());
      // Wrong types, repeated members and plain HTML all give this one text, with no hint of which
      // member was at fault.
      EXPECT_EQ(got.error().message, gateway.url(k_path) + ": " + k_undecodable);
    }
  }
}

// Discovery does not check the endpoints, neither for their host nor for being URLs at all. An
// unusable one is reported when a request is made to it, as the post_form tests show.
TEST(Discovery, EndpointsElsewhereAreTakenAsGiven) {
  FakeGateway gateway;
  gateway.answer(k_path, json_answer(Json{{"issuer", "https://id.example"},
                                          {"device_authorization_endpoint", "https://id.example/d?x=1"},
                                          {"token_endpoint", "not even a URL"}}));
  auto got = discover(gateway);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (Discovery{"https://id.example", "https://id.example/d?x=1", "not even a URL", {}}));
}

TEST(Discovery, StatusOutsideSuccessMeansNoGatewayHere) {
  for (int status : {404, 301, 302, 500, 401}) {
    SCOPED_TRACE(status);
    FakeGateway gateway;
    // The body is a valid discovery document, so the status alone must cause the refusal.
    FakeAnswer answer = json_answer(gateway.default_discovery(), status);
    answer.headers = {{"Location", gateway.url("/moved")}};
    gateway.answer(k_path, answer);

    auto got = discover(gateway);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, gateway.origin() + " does not serve the gateway protocol (discovery answered HTTP " +
                                       std::to_string(status) + ")");
    // The Location header is sent with all five statuses, and none of them may lead to a second
    // request.
    EXPECT_TRUE(gateway.requests_to("/moved").empty());
  }
}

TEST(Discovery, BodyCutShort) {
  FakeGateway gateway;
  FakeAnswer answer = json_answer(gateway.default_discovery());
  // The status is 200 here, and the loss shows up as a transport error rather than as the decoding
  // error that half a document would otherwise give.
  answer.truncate_body = true;
  gateway.answer(k_path, answer);
  auto got = discover(gateway);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, gateway.url(k_path) + ": request or response body error");
}

TEST(Discovery, NoAnswer) {
  test::ClosedPort closed;
  std::string origin = closed.origin();
  GatewayHandle handle = new_gateway_handle(origin);
  auto got = fetch_discovery(handle);
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, because the port and the rest of libcurl's text follow it.
  EXPECT_THAT(got.error().message, testing::StartsWith(origin + ": error sending request for url (" + origin + k_path +
                                                       "): Failed to connect to 127.0.0.1 port "));
}

}  // namespace
}  // namespace velmora
