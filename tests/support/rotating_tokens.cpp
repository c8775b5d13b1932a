/*
 * Plays a token endpoint that accepts each refresh token once. A generation number ties the tokens
 * together: a request must carry the refresh token of the current generation, and success moves on
 * to the next. Gateway requests and the test's accessors share the counters under one mutex. The
 * helpers at the end run the command again and check its output along with those counters.
 */
#include "support/rotating_tokens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/seed.hpp"

namespace velmora::test {

RotatingTokenEndpoint::RotatingTokenEndpoint(FakeGateway& gw, Options options) : m_options(std::move(options)) {
  // The handler keeps a pointer to this object, so the object must outlive any request the gateway
  // may still serve.
  gw.handle("/token", [this](const LoggedRequest& r) { return answer(r); });
}

RotatingTokenEndpoint::RotatingTokenEndpoint(FakeGateway& gw, std::chrono::milliseconds delay, uint64_t expires_in)
    : RotatingTokenEndpoint(gw, Options{delay, expires_in, {}}) {}

int RotatingTokenEndpoint::refreshes() const {
  std::lock_guard lock(m_mutex);
  return m_refreshes;
}

int RotatingTokenEndpoint::refused() const {
  std::lock_guard lock(m_mutex);
  return m_refused;
}

bool RotatingTokenEndpoint::revoked() const {
  std::lock_guard lock(m_mutex);
  return m_revoked;
}

std::string RotatingTokenEndpoint::latest_jwt() const {
  std::lock_guard lock(m_mutex);
  return fmt::format("jwt-{}", m_generation);
}

FakeAnswer RotatingTokenEndpoint::answer(const LoggedRequest& r) {
  // Called before the mutex is taken, so the hook may use this object's accessors without
  // deadlock.
  if (m_options.on_refresh) m_options.on_refresh();
  std::lock_guard lock(m_mutex);
  ++m_refreshes;
  std::string sent;
  const std::string marker = "refresh_token=";
  for (size_t at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) {
    // Takes the name only at the start of a parameter: in "old_refresh_token=a&refresh_token=rt-0"
    // the first match is passed over and "rt-0" is found.
    if (at != 0 && r.body[at - 1] != '&') continue;
    sent = r.body.substr(at + marker.size());
    sent = sent.substr(0, sent.find('&'));
    break;
  }
  FakeAnswer a;
  // At generation 3, "rt-3" is accepted and answered with "jwt-4" and "rt-4". Sending "rt-3" again
  // is refused and revokes the session for good, so even "rt-4" fails afterwards.
  if (m_revoked || sent != fmt::format("rt-{}", m_generation)) {
    m_revoked = true;
    ++m_refused;
    a = json_answer(Json{{"error", "invalid_grant"}, {"error_description", "refresh token reused"}}, 400);
  } else {
    ++m_generation;
    a = json_answer(Json{{"access_token", fmt::format("jwt-{}", m_generation)},
                         {"refresh_token", fmt::format("rt-{}", m_generation)},
                         {"expires_in", m_options.expires_in}});
  }
  a.delay = m_options.delay;
  return a;
}

void expect_next_token(const TempDir& home, const RotatingTokenEndpoint& tokens, const std::string& jwt,
                       int refreshes) {
  expect_next_token(run_velmora({"token"}, file_store_run(home)), tokens, jwt, refreshes);
}

void expect_next_token(const RunResult& next, const RotatingTokenEndpoint& tokens, const std::string& jwt,
                       int refreshes) {
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, jwt + "\n");
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(tokens.refreshes(), refreshes);
  EXPECT_EQ(tokens.refused(), 0);
}

void seed_due(const TempDir& home, const FakeGateway& gw) {
  seed_file_session(home, gw.origin(), session_ending_in("jwt-0", "rt-0", gw.url("/token"), 3600, 600));
}

}  // namespace velmora::test
