/*
 * Exercises the HTTP client against a fake gateway: the bytes it sends, how it turns statuses into
 * results, its failure texts, where it lets credentials go, which certificates it trusts, and how
 * token answers become sessions. A test usually registers answers, makes a handle, sends through
 * authorized_get, post_form or send_request, and then reads the fake's request log. authorized_get
 * interprets the status itself, while post_form hands any status to its caller and leaves the body
 * to response_body or response_json. Tests that change the environment do so before making the
 * handle. Error texts are mostly compared whole, so a change of wording in the client shows up
 * here.
 */
#include "gateway/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/token_answer.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/test_tls.hpp"

namespace velmora {
namespace {

using test::error_of;
using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::ScopedEnv;
using test::text_answer;
using test::Transport;
using testing::MatchesRegex;
using testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// The default of 30s equals the limit of a handle made without options, so only tests that wait
// for a timeout need to pass one. The limit covers the arrival of the body as well as the wait for
// the headers.
GatewayHandle handle_for(const FakeGateway& gateway, std::chrono::milliseconds limit = 30s) {
  return new_gateway_handle(gateway.origin(), GatewayOptions{limit});
}

// --- what goes on the wire ------------------------------------------------------------------

TEST(HttpWire, AuthorizedGetSendsTheDefaultsAndTheBearerTokenOnly) {
  FakeGateway gateway;
  gateway.answer("/v1/models", json_answer(Json{{"data", Json::array()}}));
  auto handle = handle_for(gateway);

  auto got = authorized_get(handle, "/v1/models", "tok.en-1");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // There are two layers to check: the result says whether the request worked, and the optional
  // inside it whether the gateway had anything there. Hence the double dereference below.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Json{{"data", Json::array()}}));

  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].body, "");
  // Every name in lower case but Host, which libcurl spells itself; no accept-encoding, no cookie.
  EXPECT_THAT(seen[0].header_names, UnorderedElementsAre("Host", "user-agent", "accept", "authorization"));
  EXPECT_EQ(seen[0].header("user-agent"), "velmora/0.3.0");
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok.en-1");
  // The port is part of the Host header because it is not the default one for http.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(gateway.port()));
}

TEST(HttpWire, PostFormSendsTheEncodedBodyAndReturnsAnyStatus) {
  FakeGateway gateway;
  gateway.answer("/token", json_answer(Json{{"error", "authorization_pending"}}, 400));
  auto handle = handle_for(gateway);

  auto got = post_form(handle, gateway.url("/token"),
                       {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                        {"device_code", "Ab c/d+e"},
                        {"client_id", "velmora"}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // A status of 400 is a normal outcome for post_form: while the user has not yet approved the
  // sign-in, the token endpoint answers authorization_pending this way.
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(got->body, R"({"error":"authorization_pending"})");
  EXPECT_FALSE(got->body_failed);

  auto seen = gateway.requests_to("/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The device code holds the characters that are easily lost in a form: a space becomes "+", so a
  // real "+" has to become "%2B" or the server would read it as a space.
  EXPECT_EQ(seen[0].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
            "&device_code=Ab+c%2Fd%2Be&client_id=velmora");
  EXPECT_THAT(seen[0].header_names,
              UnorderedElementsAre("Host", "user-agent", "accept", "content-type", "content-length"));
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(seen[0].body.size()));
}

TEST(HttpWire, LargeBodyIsSentWithoutWaitingForContinue) {
  FakeGateway gateway;
  auto handle = handle_for(gateway);
  // Well past the size at which libcurl would otherwise ask for "100 Continue" first.
  std::string body(3 * 1024 * 1024, 'r');

  auto got = send_request(
      handle, HttpRequest{Method::post, gateway.url("/upload"), {{"content-type", "application/octet-stream"}}, body});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // No answer is registered for this path, so the fake replies 404. The test is about what was
  // sent, and send_request passes the status through.
  EXPECT_EQ(got->status, 404);
  auto seen = gateway.requests_to("/upload");
  ASSERT_EQ(seen.size(), 1u);
  // With an Expect header libcurl would hold the body back until the server replied or a wait ran
  // out.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, body);
}

TEST(HttpWire, OneHandleServesRepeatedPolls) {
  FakeGateway gateway;
  FakeAnswer pending = json_answer(Json{{"error", "authorization_pending"}}, 400);
  // Three answers serve four polls: the last one is repeated, which gives 400, 400, 200, 200
  // below.
  gateway.answer_sequence("/token", {pending, pending, json_answer(gateway.default_tokens())});
  // The device endpoint answers by what was posted.
  gateway.handle("/device", [](const test::LoggedRequest& r) {
    return r.body == "client_id=velmora" ? json_answer(Json{{"ok", true}})
                                         : json_answer(Json{{"error", "invalid_client"}}, 401);
  });
  auto handle = handle_for(gateway);

  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto got = post_form(handle, gateway.url("/token"), {{"device_code", "d"}});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    statuses.push_back(got->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 200, 200}));
  // The same handle now goes to another path with two different forms, which shows that no body or
  // status is left over from the request before.
  auto ok = post_form(handle, gateway.url("/device"), {{"client_id", "velmora"}});
  auto refused = post_form(handle, gateway.url("/device"), {{"client_id", "other"}});
  ASSERT_TRUE(ok.has_value() && refused.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(gateway.requests_to("/token").size(), 4u);
}

TEST(HttpWire, CookiesAreNeitherKeptNorSent) {
  FakeGateway gateway;
  FakeAnswer with_cookie = json_answer(Json::object());
  with_cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  gateway.answer("/managed/settings", with_cookie);
  auto handle = handle_for(gateway);

  // The second round is the one that matters: the first answer sets a cookie whose path covers the
  // next request, so a client with a cookie store would send it back.
  for (int i = 0; i < 2; ++i) {
    auto got = authorized_get(handle, "/managed/settings", "t");
    ASSERT_TRUE(got.has_value()) << got.error().message;
  }
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("cookie"), std::nullopt);
}

TEST(HttpWire, FormEncoding) {
  struct Case {
    const char* name;
    FormPairs pairs;
    std::string want;
  };
  // Letters, digits and "-._~" stay as they are, a space becomes "+", and other bytes become "%"
  // with two upper-case hex digits. This differs from a browser's form encoding, which keeps "*"
  // and escapes "~". Pairs are neither sorted nor merged, so a repeated key stays repeated.
  const Case k_cases[] = {
      {"no pairs", {}, ""},
      {"one pair", {{"client_id", "velmora"}}, "client_id=velmora"},
      {"order kept", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, "b=2&a=1&b=3"},
      {"unreserved kept", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
      {"space as plus", {{"a b", "c d"}}, "a+b=c+d"},
      {"colon", {{"k", "urn:x"}}, "k=urn%3Ax"},
      {"reserved signs", {{"k", "+&=/?#%*!'()"}}, "k=%2B%26%3D%2F%3F%23%25%2A%21%27%28%29"},
      {"empty key and value", {{"", ""}}, "="},
      {"utf-8 bytes upper-case hex", {{"k", "\xC3\xA9\xE2\x80\x94"}}, "k=%C3%A9%E2%80%94"},
      {"control and high bytes", {{"k", std::string("\x00\x1F\x7F\xFF", 4)}}, "k=%00%1F%7F%FF"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(form_encode(c.pairs), c.want);
  }
}

// --- statuses --------------------------------------------------------------------------------

TEST(HttpStatus, AuthorizedGetAnswers) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<Json> want;  // the value given
    bool want_not_found = false;
    std::string want_error = {};  // "{url}" and "{origin}" are filled in
  };
  // The outcomes fall into four groups. A 2xx must carry exactly one JSON value, so an empty 204
  // is a decoding error. A 404 is success without a value, even if it has a JSON body. 401 and 403
  // blame the session token and name the origin. The other statuses name the URL and the number,
  // and their body is left out of the message.
  const Case k_cases[] = {
      {"object", json_answer(Json{{"settings", Json::object()}}), Json{{"settings", Json::object()}}},
      {"any JSON value, whitespace around", text_answer(200, " \t[1,\"x\"]\r\n"), Json::array({1, "x"})},
      {"another 2xx", json_answer(Json(7), 203), Json(7)},
      {"404 with a JSON body", json_answer(Json{{"data", Json::array()}}, 404), {}, true},
      {"401", json_answer(Json{{"error", "x"}}, 401), {}, false, "{origin} rejected the session token"},
      {"403", text_answer(403, "no"), {}, false, "{origin} rejected the session token"},
      {"500", json_answer(Json{{"error", "boom"}}, 500), {}, false, "{url}: HTTP 500"},
      {"400", text_answer(400, ""), {}, false, "{url}: HTTP 400"},
      {"204 empty", text_answer(204, ""), {}, false, "{url}: error decoding response body"},
      {"200 empty", text_answer(200, ""), {}, false, "{url}: error decoding response body"},
      {"200 not JSON", text_answer(200, "<html>hello</html>"), {}, false, "{url}: error decoding response body"},
      {"200 two values", text_answer(200, "{} {}"), {}, false, "{url}: error decoding response body"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.answer("/managed/settings", c.answer);
    auto handle = handle_for(gateway);
    std::string url = gateway.url("/managed/settings");

    auto got = authorized_get(handle, "/managed/settings", "t");
    // An empty want_error marks a case that must succeed, and the two value checks further down
    // then apply.
    if (!c.want_error.empty()) {
      std::string want = c.want_error;
      // The URL is known only once this round's gateway has its port, so the placeholders are
      // filled in here. 5 and 8 are the lengths of "{url}" and "{origin}".
      if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
      if (auto at = want.find("{origin}"); at != std::string::npos) want.replace(at, 8, gateway.origin());
      EXPECT_EQ(error_of(got), want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (c.want_not_found) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *c.want);
    }
  }
}

TEST(HttpStatus, StatusFailureText) {
  struct Case {
    const char* name;
    std::optional<std::string_view> detail;
    const char* want;
  };
  // An absent detail and an empty one differ: the first ends after the number, the second still
  // adds the separating space.
  const Case k_cases[] = {
      {"no detail", std::nullopt, "https://gw.example/v1/models: HTTP 502"},
      {"a detail", "invalid_grant", "https://gw.example/v1/models: HTTP 502 invalid_grant"},
      {"an empty detail keeps its space", "", "https://gw.example/v1/models: HTTP 502 "},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_status_text("https://gw.example/v1/models", 502, c.detail), c.want);
  }
}

TEST(HttpStatus, RedirectsAreNotFollowed) {
  // 307 and 308 ask a client to repeat the method and body at the new address, so following them
  // would hand the posted form to whatever host Location names.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FakeGateway gateway;
    FakeAnswer moved = text_answer(status, "");
    moved.headers = {{"Location", gateway.url("/v1/elsewhere")}};
    gateway.answer("/v1/models", moved);
    gateway.answer("/token", moved);
    auto handle = handle_for(gateway);

    auto got = authorized_get(handle, "/v1/models", "t");
    EXPECT_EQ(error_of(got), gateway.url("/v1/models") + ": HTTP " + std::to_string(status));
    auto posted = post_form(handle, gateway.url("/token"), {{"client_id", "velmora"}});
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(posted->status, status);

    EXPECT_TRUE(gateway.requests_to("/v1/elsewhere").empty());
    // One GET and one POST were made, so a total of two also rules out a repeat to the original
    // paths.
    EXPECT_EQ(gateway.requests().size(), 2u);
  }
}

// --- failures before an answer, and of the body ----------------------------------------------

TEST(HttpFailure, UnusableUrlsFailWithoutTraffic) {
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // after "{origin}: "
  };
  FakeGateway gateway;
  // The address points at the live fake gateway, so the failure cannot come from an unreachable
  // port and must come from the scheme.
  std::string ftp = "ftp://127.0.0.1:" + std::to_string(gateway.port()) + "/token";
  const Case k_cases[] = {
      {"relative", "/token", "builder error: relative URL without a base"},
      {"not a URL", "token endpoint", "builder error: relative URL without a base"},
      {"empty host", "https://", "builder error: empty host"},
      {"bad port", "https://gw.example:99999/token", "builder error: invalid port number"},
      {"bad IPv6", "https://[::1/token", "builder error: invalid IPv6 address"},
      {"other scheme", ftp, "builder error for url (" + ftp + "): URL scheme is not allowed"},
  };
  auto handle = handle_for(gateway);
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto got = send_request(handle, HttpRequest{Method::get, c.url, {}, {}});
    // The message starts with the origin of the handle and not with the unusable URL, which
    // appears only where the text after it quotes it.
    EXPECT_EQ(error_of(got), gateway.origin() + ": " + c.want);
  }
  // A path that does not start with "/" makes the port unreadable.
  EXPECT_EQ(error_of(authorized_get(handle, "v1/models", "t")),
            gateway.origin() + ": builder error: invalid port number");
  EXPECT_TRUE(gateway.requests().empty());
}

TEST(HttpFailure, UnreachablePort) {
  test::ClosedPort closed;
  int port = closed.port();
  std::string origin = closed.origin();
  GatewayHandle handle = new_gateway_handle(origin);

  auto got = authorized_get(handle, "/v1/models", "secret-token");
  // MatchesRegex must match the whole string, so the bearer token cannot appear anywhere in the
  // message. Only the elapsed time is left open.
  EXPECT_THAT(error_of(got), MatchesRegex(origin + ": error sending request for url \\(" + origin +
                                          "/v1/models\\): Failed to connect to 127\\.0\\.0\\.1 port " +
                                          std::to_string(port) + " after [0-9]+ ms: Couldn't connect to server"));
}

TEST(HttpFailure, TimeLimitBeforeTheAnswer) {
  FakeGateway gateway;
  FakeAnswer slow = json_answer(Json::object());
  // The delay is far above the 300ms limit set below, so even a slow machine reaches the limit
  // before the answer.
  slow.delay = 20s;
  gateway.answer("/v1/models", slow);
  gateway.answer("/token", slow);
  auto handle = handle_for(gateway, 300ms);

  std::string pattern = " milliseconds with 0 bytes received";
  EXPECT_THAT(error_of(authorized_get(handle, "/v1/models", "t")),
              MatchesRegex(gateway.origin() + ": error sending request for url \\(" + gateway.url("/v1/models") +
                           "\\): Operation timed out after [0-9]+" + pattern));
  EXPECT_THAT(error_of(post_form(handle, gateway.url("/token"), {{"client_id", "velmora"}})),
              MatchesRegex(gateway.origin() + ": error sending request for url \\(" + gateway.url("/token") +
                           "\\): Operation timed out after [0-9]+" + pattern));
}

TEST(HttpFailure, BodyThatDoesNotArriveWhole) {
  struct Case {
    const char* name;
    bool truncate;
    std::chrono::milliseconds body_delay;
  };
  // In both cases the headers arrive and only the body fails, once through the peer closing and
  // once through the 500ms limit. Both must give the same text.
  const Case k_cases[] = {
      {"connection closed early", true, 0ms},
      {"time limit while the body arrives", false, 20s},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    FakeAnswer broken = json_answer(Json{{"settings", Json{{"k", std::string(64, 'v')}}}});
    broken.truncate_body = c.truncate;
    broken.body_delay = c.body_delay;
    gateway.answer("/managed/settings", broken);
    gateway.answer("/token", broken);
    auto handle = handle_for(gateway, 500ms);

    std::string url = gateway.url("/managed/settings");
    // The message begins with the URL, whereas failures before an answer begin with the origin.
    // The two forms tell whether the gateway had started to reply.
    EXPECT_EQ(error_of(authorized_get(handle, "/managed/settings", "t")), url + ": request or response body error");

    // The status still reaches post_form's caller, which decides what the body means.
    std::string token_url = gateway.url("/token");
    auto posted = post_form(handle, token_url, {{"client_id", "velmora"}});
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(posted->status, 200);
    // The result is a success with a flag, so a caller that reads the body field directly has to
    // look at body_failed first. The two readers below turn the flag into an error.
    EXPECT_TRUE(posted->body_failed);
    EXPECT_EQ(error_of(response_body(*posted, token_url)), token_url + ": request or response body error");
    EXPECT_EQ(error_of(response_json(*posted, token_url)), token_url + ": request or response body error");
  }
}

TEST(HttpFailure, DefaultLimitIsThirtySeconds) {
  FakeGateway gateway;
  FakeAnswer slow = json_answer(Json::object());
  // The delay lies well beyond 30 seconds, so the limit must end the wait. The pattern below
  // accepts 30000 to 30999 ms, and the test takes about half a minute to run.
  slow.delay = 45s;
  gateway.answer("/v1/models", slow);
  // Made without options.
  GatewayHandle handle = new_gateway_handle(gateway.origin());

  auto got = authorized_get(handle, "/v1/models", "t");
  EXPECT_THAT(error_of(got),
              MatchesRegex(gateway.origin() + ": error sending request for url \\(" + gateway.url("/v1/models") +
                           "\\): Operation timed out after 30[0-9]{3} milliseconds with 0 bytes "
                           "received"));
}

// --- where credentials may go ----------------------------------------------------------------

TEST(HttpEndpoint, FormsGoOnlyToHttpsOrLoopback) {
  // Every request is routed to the fake gateway as a proxy, so one that is sent shows up in its
  // log whatever host it names.
  FakeGateway proxy;
  ScopedEnv env;
  // libcurl reads this variable for http URLs. It is set for this test alone, as ScopedEnv limits
  // the change to its scope.
  env.set("http_proxy", proxy.origin());
  auto handle = handle_for(proxy);

  struct Case {
    const char* name;
    std::string url;
    bool sent;
  };
  const Case k_cases[] = {
      {"http to another host", "http://gw.example/token", false},
      {"http to a private address", "http://10.1.2.3:8080/token", false},
      {"http to an IPv4 address outside loopback", "http://128.0.0.1/token", false},
      {"ftp to loopback", "ftp://127.0.0.1/token", false},
      {"file", "file:///tmp/token", false},
      {"http to 127.0.0.1", "http://127.0.0.1:9/token", true},
      {"http to 127.x", "http://127.7.7.7:9/token", true},
      {"http to localhost", "http://localhost:9/token", true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The proxy is shared by the cases, so its log is emptied to let the counts below speak of
    // this case only.
    proxy.clear_requests();
    auto got = post_form(handle, c.url, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
    if (c.sent) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      auto seen = proxy.requests();
      ASSERT_EQ(seen.size(), 1u);
      // A client writes the full URL into the request line when it talks to a proxy, so the target
      // is the URL and not just its path.
      EXPECT_EQ(seen[0].target, c.url);
    } else {
      EXPECT_EQ(error_of(got), c.url + ": refusing to send credentials to an endpoint that is not https");
      EXPECT_TRUE(proxy.requests().empty());
    }
  }
  // A URL that does not parse is still the client's own failure.
  EXPECT_EQ(error_of(post_form(handle, "gw.example/token", {{"client_id", "velmora"}})),
            proxy.origin() + ": builder error: relative URL without a base");
}

// A handle of an https gateway sends nothing in clear text: a form to a plain loopback port, or a
// bearer token on a handle whose origin is plain http elsewhere, is refused before it leaves.
TEST(HttpEndpoint, AnHttpsGatewaysCredentialsNeverGoToPlainHttp) {
  FakeGateway gateway(Transport::https);
  FakeGateway plain;
  ScopedEnv env;
  // The fake's certificate comes from a test authority. Without this variable the https form at
  // the end would fail in the handshake.
  env.set("SSL_CERT_FILE", test::test_tls().ca_file);
  auto handle = handle_for(gateway);
  const std::string port = std::to_string(plain.port());
  // The first four are spellings of one address: 127.1 and 0x7f.1 fill in the missing zeros, and
  // 2130706433 is 127 * 2^24 + 1. A rule that compared only the usual text would miss them.
  for (const std::string host : {"127.0.0.1", "127.1", "0x7f.1", "2130706433", "localhost"}) {
    const std::string url = "http://" + host + ":" + port + "/token";
    SCOPED_TRACE(url);
    // The previous test lets a handle with an http origin post to loopback. Here the handle's
    // origin is https, and the same kind of target is refused.
    EXPECT_EQ(error_of(post_form(handle, url, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}})),
              url + ": refusing to send credentials to an endpoint that is not https");
  }
  EXPECT_TRUE(plain.requests().empty());
  // The gateway's own https endpoint takes the same form.
  auto sent = post_form(handle, gateway.url("/token"), {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(gateway.requests_to("/token").size(), 1u);

  // Nothing is contacted here: the refusal comes before any connection. It covers the bearer
  // token, which authorized_get sends to the handle's own origin.
  GatewayHandle elsewhere = new_gateway_handle("http://gw.example");
  EXPECT_EQ(error_of(authorized_get(elsewhere, "/v1/models", "t")),
            "http://gw.example/v1/models: refusing to send credentials to an endpoint that is not https");
}

// The descriptors of this process connected to 127.0.0.1:`port`, with whether each is
// close-on-exec.
std::vector<std::pair<int, bool>> connections_to(int port) {
  std::vector<std::pair<int, bool>> found;
  // The listing also contains files, pipes and the descriptor of the listing itself. getpeername
  // fails for those, which skips them without a separate test.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    // Comparing the peer's port selects the client's end. On the server's end of the same
    // connection the peer is the client's own temporary port. The value is stored in network byte
    // order and must be converted first.
    if (ntohs(peer.sin_port) != port) continue;
    found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

// The connection that a handle keeps open between requests is close-on-exec: a program started
// meanwhile (the sign-in's browser) must not hold it.
TEST(HttpWire, KeptConnectionsAreCloseOnExec) {
  FakeGateway gateway;
  auto handle = handle_for(gateway);
  auto got = authorized_get(handle, "/v1/models", "t");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto connections = connections_to(gateway.port());
  // Without this check the loop below would pass on an empty list and prove nothing. The handle
  // has to be still alive here, because it is what keeps the connection open.
  ASSERT_FALSE(connections.empty());
  for (const auto& [fd, cloexec] : connections) EXPECT_TRUE(cloexec) << "fd " << fd;
}

// --- TLS trust -------------------------------------------------------------------------------

TEST(HttpTls, TrustComesFromTheSystemStoreOrTheCertificateVariables) {
  const auto& tls = test::test_tls();
  test::TempDir empty;
  FakeGateway gateway(Transport::https);
  std::string url = gateway.url("/v1/models");
  // All untrusted cases must give this one text, so the message does not depend on which variable
  // was set.
  std::string untrusted = gateway.origin() + ": error sending request for url (" + url +
                          "): SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool trusted;
  };
  // When both variables are set their certificates add up: the authority may be in either one. A
  // variable set to an empty string must not replace the system store, which does not know the
  // test authority, so that case fails like the first.
  const Case k_cases[] = {
      {"system store only", {}, {}, false},
      {"SSL_CERT_FILE with the authority", tls.ca_file, {}, true},
      {"SSL_CERT_FILE with another authority", tls.other_ca_file, {}, false},
      {"SSL_CERT_DIR with the authority", {}, tls.ca_dir, true},
      {"SSL_CERT_DIR empty", {}, empty.path(), false},
      {"both, the authority in the directory", tls.other_ca_file, tls.ca_dir, true},
      {"both, the authority in the file", tls.ca_file, empty.path(), true},
      {"empty values count as unset", "", "", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // It is declared inside the loop so that one case's variables are gone before the next case
    // sets its own.
    ScopedEnv env;
    env.set("SSL_CERT_FILE", c.file);
    env.set("SSL_CERT_DIR", c.dir);
    // A new handle each time: a kept connection would skip the handshake.
    auto handle = handle_for(gateway);
    auto got = authorized_get(handle, "/v1/models", "t");
    if (c.trusted) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(got->has_value());
    } else {
      EXPECT_EQ(error_of(got), untrusted);
    }
  }
}

// --- token answers ---------------------------------------------------------------------------

TEST(HttpTokens, ReadTokens) {
  constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::string body;
    std::optional<Tokens> want;
    std::string want_error;
  };
  // expires_in may be a fraction and is cut, not rounded: 3599.7 gives 3599. The sign is judged
  // before the cut, since -0.5 would otherwise become 0, while -0.0 counts as zero. 1e30 is beyond
  // the 64-bit range of about 1.8e19 and becomes the maximum, as a plain conversion would be
  // undefined.
  const Case k_cases[] = {
      {"all members, others ignored",
       R"({"token_type":"Bearer","access_token":"a","refresh_token":"r","expires_in":3600,"scope":"x"})",
       Tokens{"a", "r", 3600}, ""},
      {"fraction dropped", R"({"access_token":"a","expires_in":3599.7})", Tokens{"a", {}, 3599}, ""},
      {"refresh_token null", R"({"access_token":"a","refresh_token":null,"expires_in":1})", Tokens{"a", {}, 1}, ""},
      {"refresh_token missing", R"({"access_token":"a","expires_in":1})", Tokens{"a", {}, 1}, ""},
      {"zero", R"({"access_token":"a","expires_in":-0.0})", Tokens{"a", {}, 0}, ""},
      {"huge saturates", R"({"access_token":"a","expires_in":1e30})", Tokens{"a", {}, k_max}, ""},
      {"array form", R"(["a","r",60])", Tokens{"a", "r", 60}, ""},
      {"array form, null refresh", R"(["a",null,60])", Tokens{"a", {}, 60}, ""},
      {"expires_in as text",
       R"({"access_token":"a","expires_in":"3600"})",
       {},
       "invalid type: string, expected a number"},
      {"negative", R"({"access_token":"a","expires_in":-1})", {}, "-1 is not a duration in seconds"},
      {"negative fraction", R"({"access_token":"a","expires_in":-0.5})", {}, "-0.5 is not a duration in seconds"},
      {"no access_token", R"({"error":"authorization_pending"})", {}, "missing field `access_token`"},
      {"no expires_in", R"({"access_token":"a"})", {}, "missing field `expires_in`"},
      {"access_token not text",
       R"({"access_token":5,"expires_in":1})",
       {},
       "invalid type: integer `5`, expected a string"},
      {"repeated member, no position",
       R"({"access_token":"a","expires_in":1,"expires_in":2})",
       {},
       "duplicate field `expires_in`"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_json(c.body);
    // Even the body with a repeated member gets past read_json. The duplicate is reported by
    // read_tokens, which is why it takes the whole parse result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    auto got = read_tokens(*parsed);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(error_of(got), c.want_error);
    }
  }
}

TEST(HttpTokens, TokensToSession) {
  constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
  // The last field is the time passed in plus the lifetime: 1000 + 3600 = 4600. A lifetime of 0
  // gives a session that expires at the moment it was obtained, as in the second check.
  EXPECT_EQ(tokens_to_session(Tokens{"jwt", "refresh", 3600}, "https://gw.example/token", 1000),
            (Session{"jwt", "refresh", "https://gw.example/token", 1000, 4600}));
  EXPECT_EQ(tokens_to_session(Tokens{"jwt", {}, 0}, "http://127.0.0.1:1/t", 5),
            (Session{"jwt", {}, "http://127.0.0.1:1/t", 5, 5}));
  // The sum would be one more than the maximum and wrap round to 0, making a very long session
  // look long expired. It has to stop at the maximum instead.
  EXPECT_EQ(tokens_to_session(Tokens{"jwt", {}, k_max - 10}, "https://gw.example/token", 11),
            (Session{"jwt", {}, "https://gw.example/token", 11, k_max}));
}

}  // namespace
}  // namespace velmora
