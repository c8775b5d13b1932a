// A loopback gateway for make bench. Its token endpoint renews any refresh token (a fresh
// JWT-shaped access token and refresh token each time) and counts the renewals, so that a
// benchmark can tell how many refresh requests one round of runs sent.
//
//   velmora-bench-gateway [--origin-file FILE] [--lifetime SECONDS] [--managed-settings FILE]
//
// With --managed-settings, GET /managed/settings answers FILE's content as JSON.
// POST /bench/reset sets the count to zero. GET /bench/round answers two lines: the refresh
// requests since the last reset, and the access token issued last (empty before the first).
// Serves on 127.0.0.1 at a free port until SIGINT or SIGTERM; the origin is printed on standard
// output (and written to FILE). Nothing is logged.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/store/session.hpp"
#include "support/fake_gateway.hpp"

namespace {

using velmora::Json;
using velmora::test::FakeAnswer;
using velmora::test::FakeGateway;
using velmora::test::LoggedRequest;

// Whether the form `body` has the pair `key`=`value` (both without escapes).
bool has_pair(std::string_view body, std::string_view key, std::string_view value) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    if (pair.size() == key.size() + 1 + value.size() && pair.starts_with(key) && pair[key.size()] == '=' &&
        pair.ends_with(value))
      return true;
    pos = end + 1;
  }
  return false;
}

FakeAnswer text_answer(std::string body) {
  FakeAnswer a;
  a.content_type = "text/plain";
  a.body = std::move(body);
  return a;
}

class BenchGateway {
 public:
  BenchGateway(uint64_t lifetime, const std::string& managed_settings) : m_lifetime(lifetime) {
    if (!managed_settings.empty()) {
      FakeAnswer settings;
      settings.body = managed_settings;
      m_gateway.answer("/managed/settings", settings);
    }
    m_gateway.handle("/token", [this](const LoggedRequest& r) { return token(r); });
    m_gateway.handle("/bench/reset", [this](const LoggedRequest&) {
      {
        std::lock_guard lock(m_mutex);
        m_refreshes = 0;
      }
      // The fake gateway keeps every request; a long bench need not.
      m_gateway.clear_requests();
      return text_answer("");
    });
    m_gateway.handle("/bench/round", [this](const LoggedRequest&) {
      std::lock_guard lock(m_mutex);
      return text_answer(fmt::format("{}\n{}\n", m_refreshes, m_last_access));
    });
  }

  const std::string& origin() const { return m_gateway.origin(); }

 private:
  FakeAnswer token(const LoggedRequest& r) {
    if (r.method != "POST" || !has_pair(r.body, "grant_type", "refresh_token"))
      return velmora::test::json_answer(Json{{"error", "unsupported_grant_type"}}, 400);
    std::lock_guard lock(m_mutex);
    ++m_refreshes;
    ++m_issued;
    uint64_t now = velmora::now_secs();
    m_last_access = velmora::test::make_jwt(Json{{"email", "bench@velmora.example"},
                                                 {"sub", "bench"},
                                                 {"iat", now},
                                                 {"exp", now + m_lifetime},
                                                 {"jti", fmt::format("bench-{}", m_issued)}});
    return velmora::test::json_answer(Json{{"access_token", m_last_access},
                                           {"token_type", "Bearer"},
                                           {"refresh_token", fmt::format("refresh-bench-{}", m_issued)},
                                           {"expires_in", m_lifetime}});
  }

  uint64_t m_lifetime;
  std::mutex m_mutex;
  uint64_t m_refreshes = 0;
  uint64_t m_issued = 0;
  std::string m_last_access;
  FakeGateway m_gateway;  // last: it serves until destroyed, so it goes first
};

}  // namespace

int main(int argc, char** argv) {
  std::string origin_file;
  uint64_t lifetime = 3600;
  std::string managed_settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--origin-file" && i + 1 < argc) {
      origin_file = argv[++i];
    } else if (a == "--lifetime" && i + 1 < argc) {
      lifetime = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--managed-settings" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "velmora-bench-gateway: cannot read %s\n", argv[i]);
        return 2;
      }
      managed_settings.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      std::fprintf(stderr,
                   "usage: velmora-bench-gateway [--origin-file FILE] [--lifetime SECONDS] "
                   "[--managed-settings FILE]\n");
      return 2;
    }
  }
  // Before the server threads start.
  velmora::test::block_stop_signals();
  BenchGateway gateway(lifetime, managed_settings);
  velmora::test::announce_and_wait(gateway.origin(), origin_file);
  return 0;
}
