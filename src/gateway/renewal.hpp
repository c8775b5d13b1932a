#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/store/session.hpp"

namespace velmora {

inline constexpr uint64_t k_token_margin = 900;
inline constexpr uint64_t k_otel_margin = 2100;

struct FreshSession {
  std::string origin;
  Session session;
};

// The smaller of half the session's lifetime (0 when it ends before it was issued) and `margin`.
uint64_t renewal_threshold(const Session& session, uint64_t margin);

// The selected gateway and a session valid now, renewed under the credentials lock when it ends
// within the threshold. May print one warning and still succeed.
[[nodiscard]] Result<FreshSession> fresh_session(const std::optional<std::string>& gateway_text,
                                                 uint64_t margin);

}  // namespace velmora
