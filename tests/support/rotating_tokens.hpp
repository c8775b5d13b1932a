#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"

namespace velmora::test {

// The token endpoint ("/token") of a gateway that rotates refresh tokens: generation N answers
// "jwt-N" and "rt-N", each refresh token works once, and a used one is refused (invalid_grant)
// and revokes the whole family. A seeded session of generation 0 holds "jwt-0" and "rt-0".
class RotatingTokenEndpoint {
 public:
  struct Options {
    std::chrono::milliseconds delay{0};  // before each answer is sent
    uint64_t expires_in = 3600;          // of every renewed session
    // Called on the server thread when a refresh arrives, before the answer is made; the
    // answer's delay counts from its return.
    std::function<void()> on_refresh;
  };

  RotatingTokenEndpoint(FakeGateway& gw, Options options);
  // With no hook on refresh.
  explicit RotatingTokenEndpoint(FakeGateway& gw, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                 uint64_t expires_in = 3600);

  int refreshes() const;  // every request, answered or refused
  int refused() const;
  // Whether a reused refresh token has revoked the family.
  bool revoked() const;
  std::string latest_jwt() const;

 private:
  FakeAnswer answer(const LoggedRequest& request);

  Options m_options;
  mutable std::mutex m_mutex;
  int m_refreshes = 0;
  int m_refused = 0;
  int m_generation = 0;
  bool m_revoked = false;
};

// A due session of generation 0 ("jwt-0", "rt-0") for the token endpoint of `gw`, ten minutes
// left of an hour, kept in the file of `home` as the current one.
void seed_due(const TempDir& home, const FakeGateway& gw);

// A plain `token` run in `home` (file storage) prints `jwt` and nothing else, and the endpoint has
// seen `refreshes` refreshes in all, none refused: the session the runs before left was whole.
void expect_next_token(const TempDir& home, const RotatingTokenEndpoint& tokens, const std::string& jwt, int refreshes);
// The same for a `token` run made otherwise (another store, other options): `next`.
void expect_next_token(const RunResult& next, const RotatingTokenEndpoint& tokens, const std::string& jwt,
                       int refreshes);

}  // namespace velmora::test
