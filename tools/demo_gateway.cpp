// A loopback gateway for trying velmora: discovery, the device grant (every code is approved
// after its first poll), rotating refresh tokens, short-lived JWT-shaped access tokens with an
// "email" claim, /v1/models and /managed/settings for valid tokens. One log line per request on
// standard error, without any token's value.
//
//   velmora-demo-gateway [--origin-file FILE] [--lifetime SECONDS] [--keep-refresh-tokens] [--quiet]
//
// Serves on 127.0.0.1 at a free port until SIGINT or SIGTERM; the origin is printed on standard
// output (and written to FILE).

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "lib/store/session.hpp"
#include "support/fake_gateway.hpp"

namespace {

using velmora::Json;
using velmora::test::FakeAnswer;
using velmora::test::FakeGateway;
using velmora::test::LoggedRequest;

constexpr const char* k_email = "demo@velmora.example";

// The value of `key` in a form body; only names that carry no secret are looked up.
std::string form_value(const std::string& body, std::string_view key) {
  // Walks the pairs between '&' signs: in "a=1&b=2" they start at 0 and 4, and the next start, 8,
  // is past the size 7 and ends the loop. An empty body gives one empty pair, which matches
  // nothing.
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    std::string_view pair(body.data() + pos, end - pos);
    // The '=' must follow the key directly, so looking up "grant" does not match "grant_type=x".
    // The first matching pair wins.
    if (pair.substr(0, key.size()) == key && pair.size() > key.size() && pair[key.size()] == '=') {
      std::string out;
      for (size_t i = key.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') {
          out += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size()) {
          // Turns "%3A" into ':' (hex 3A is 58), which the device grant's name needs, as form
          // encoding escapes its colons. An escape cut off by the end of the value is copied as it
          // stands.
          out += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += pair[i];
        }
      }
      return out;
    }
    pos = end + 1;
  }
  // A missing key and an empty value look the same to callers; both then fail the map lookups in
  // token().
  return "";
}

// Plays the authorization server and the protected API from the same in-memory maps. /device
// records a code, /token trades a polled code or a refresh token for a new pair, and the
// /v1/models and /managed/settings routes accept the access tokens recorded then. Nothing is
// stored on disk, so a restart forgets each sign-in.
class DemoGateway {
 public:
  DemoGateway(uint64_t lifetime, bool rotate, bool quiet) : m_lifetime(lifetime), m_rotate(rotate), m_quiet(quiet) {
    // Handlers that need the origin capture this copy by value, so they do not refer to a local
    // that ends with the constructor.
    const std::string origin = m_gateway.origin();
    route("/.well-known/oauth-authorization-server", [origin](const LoggedRequest&) {
      return velmora::test::json_answer(Json{{"issuer", origin},
                                             {"device_authorization_endpoint", origin + "/device"},
                                             {"token_endpoint", origin + "/token"},
                                             {"gateway_protocol_version", 1}});
    });
    route("/device", [this, origin](const LoggedRequest&) {
      std::string code = random_text(32);
      std::string user_code = fmt::format("{}-{}", random_text(4, true), random_text(4, true));
      // Counts the polls of this code; token() refuses codes that are not in the map.
      m_polls[code] = 0;
      return velmora::test::json_answer(Json{{"device_code", code},
                                             {"user_code", user_code},
                                             {"verification_uri", origin + "/activate"},
                                             {"verification_uri_complete", origin + "/activate?user_code=" + user_code},
                                             {"expires_in", 300},
                                             {"interval", 1}});
    });
    route("/token", [this](const LoggedRequest& r) { return token(r); });
    route("/v1/models", [this](const LoggedRequest& r) {
      if (!authorized(r)) return error(401, "invalid_token");
      return velmora::test::json_answer(
          Json{{"data", Json::array({Json{{"id", "claude-sonnet-4-5"}, {"display_name", "Claude Sonnet 4.5"}},
                                     Json{{"id", "claude-opus-4-1"}, {"display_name", "Claude Opus 4.1"}},
                                     Json{{"id", "claude-haiku-4-5"}}})}});
    });
    route("/managed/settings", [this](const LoggedRequest& r) {
      if (!authorized(r)) return error(401, "invalid_token");
      return velmora::test::json_answer(
          Json{{"settings", Json{{"model", "claude-sonnet-4-5"},
                                 {"env", Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}}}});
    });
    route("/activate", [](const LoggedRequest&) {
      FakeAnswer a;
      a.content_type = "text/plain";
      a.body = "The demo gateway approves every sign-in code by itself.\n";
      return a;
    });
  }

  const std::string& origin() const { return m_gateway.origin(); }

 private:
  // Wraps a handler with the lock and the log line. The lock is held for the whole handler, so
  // handlers use the maps and the random generator without locking. They must not lock m_mutex
  // themselves, since a std::mutex is not recursive and the thread would block on itself.
  template <class F>
  void route(const std::string& path, F handler) {
    m_gateway.handle(path, [this, handler](const LoggedRequest& r) {
      std::lock_guard lock(m_mutex);
      FakeAnswer a = handler(r);
      if (!m_quiet) {
        // Of the form body only the grant type is logged, which tells a sign-in from a renewal;
        // the codes and tokens beside it stay out of the log.
        std::string grant = r.method == "POST" ? form_value(r.body, "grant_type") : "";
        std::fprintf(stderr, "demo-gateway: %s %s%s -> %d\n", r.method.c_str(), r.path.c_str(),
                     grant.empty() ? "" : (" grant_type=" + grant).c_str(), a.status);
      }
      return a;
    });
  }

  // Draws from m_random, so it must be called with m_mutex held, as it is inside the handlers.
  std::string random_text(size_t n, bool upper = false) {
    static constexpr char k_lower[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Consonants only, so a user code does not spell a word and has no digit that could be
    // mistaken for a letter.
    static constexpr char k_upper[] = "BCDFGHJKLMNPQRSTVWXZ";
    const char* set = upper ? k_upper : k_lower;
    // The 1 taken off is the array's closing NUL, which must not be drawn.
    size_t size = upper ? sizeof k_upper - 1 : sizeof k_lower - 1;
    std::uniform_int_distribution<size_t> pick(0, size - 1);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += set[pick(m_random)];
    return out;
  }

  static FakeAnswer error(int status, std::string_view code) {
    return velmora::test::json_answer(Json{{"error", std::string(code)}}, status);
  }

  // Makes a new access and refresh token pair and records both, so that later requests can be
  // checked. Shared by the two grants in token(); the caller has already used up or accepted
  // whatever was presented.
  FakeAnswer issue_tokens() {
    uint64_t now = velmora::now_secs();
    // The random "jti" keeps two tokens issued within the same second apart; the other claims
    // would be equal, and the tokens would share one entry in m_access.
    std::string access = velmora::test::make_jwt(Json{
        {"email", k_email}, {"sub", "demo-user"}, {"iat", now}, {"exp", now + m_lifetime}, {"jti", random_text(12)}});
    std::string refresh = random_text(40);
    // The same end as the "exp" claim. authorized() goes by this entry and does not decode the
    // token.
    m_access[access] = now + m_lifetime;
    m_refresh[refresh] = true;
    return velmora::test::json_answer(Json{
        {"access_token", access}, {"token_type", "Bearer"}, {"refresh_token", refresh}, {"expires_in", m_lifetime}});
  }

  FakeAnswer token(const LoggedRequest& r) {
    std::string grant = form_value(r.body, "grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      auto it = m_polls.find(form_value(r.body, "device_code"));
      if (it == m_polls.end()) return error(400, "invalid_grant");
      // The count is read before it is raised: the first poll sees 0 and is told to wait, the
      // second sees 1 and gets tokens.
      if (it->second++ == 0) return error(400, "authorization_pending");
      // A code is good for one sign-in: polling again after success finds no entry and gets
      // invalid_grant.
      m_polls.erase(it);
      return issue_tokens();
    }
    if (grant == "refresh_token") {
      // Refresh tokens rotate unless told otherwise: each one is good for a single renewal.
      auto it = m_refresh.find(form_value(r.body, "refresh_token"));
      if (it == m_refresh.end()) return error(400, "invalid_grant");
      // Without rotation the presented token stays in the map while a new one is issued too, so
      // both can renew.
      if (m_rotate) m_refresh.erase(it);
      return issue_tokens();
    }
    return error(400, "unsupported_grant_type");
  }

  bool authorized(const LoggedRequest& r) {
    auto header = r.header("authorization");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the scheme must be spelled exactly "Bearer", and the token begins after its 7 characters.
    if (!header || header->rfind("Bearer ", 0) != 0) return false;
    auto it = m_access.find(header->substr(7));
    // The end itself is already too late: a token issued at 1000 for 300 seconds works at 1299 and
    // is refused at 1300.
    return it != m_access.end() && it->second > velmora::now_secs();
  }

  uint64_t m_lifetime;
  bool m_rotate;
  bool m_quiet;
  // Guards the generator and the three maps below, since requests may arrive on several server
  // threads.
  std::mutex m_mutex;
  std::mt19937_64 m_random{std::random_device{}()};
  std::map<std::string, int> m_polls;
  std::map<std::string, uint64_t> m_access;
  std::map<std::string, bool> m_refresh;
  FakeGateway m_gateway;  // last: it serves until destroyed, so it goes first
};

}  // namespace

int main(int argc, char** argv) {
  std::string origin_file;
  uint64_t lifetime = 300;
  bool quiet = false;
  bool rotate = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that takes a value but comes last has none to read, so it falls through to the
    // usage message and status 2.
    if (a == "--origin-file" && i + 1 < argc) {
      origin_file = argv[++i];
    } else if (a == "--lifetime" && i + 1 < argc) {
      lifetime = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--keep-refresh-tokens") {
      rotate = false;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(
          stderr,
          "usage: velmora-demo-gateway [--origin-file FILE] [--lifetime SECONDS] [--keep-refresh-tokens] [--quiet]\n");
      return 2;
    }
  }
  // Before the server threads start.
  velmora::test::block_stop_signals();
  // Serves from here on; the routes are added by the constructor, before the origin is announced,
  // so whoever reads the origin finds them in place.
  DemoGateway gateway(lifetime, rotate, quiet);
  velmora::test::announce_and_wait(gateway.origin(), origin_file);
  return 0;
}
