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

// Whether `session` is due for renewal at `now` (Unix seconds): it ends within `threshold`.
bool renewal_due(const Session& session, uint64_t threshold, uint64_t now);

// The threshold of every look after the first: the smaller of the first look's and the looked-at
// session's own, so that a renewal shorter-lived than the old session counts as fresh and
// parallel runs do not renew it again, one after another.
uint64_t later_look_threshold(const Session& session, uint64_t first_threshold, uint64_t margin);

// The selected gateway and a session valid now, renewed under the credentials lock when it ends
// within the threshold. May print one warning and still succeed.
[[nodiscard]] Result<FreshSession> fresh_session(const std::optional<std::string>& gateway_text, uint64_t margin);

}  // namespace velmora
