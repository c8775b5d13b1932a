#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"

namespace velmora {

struct Session {
  std::string jwt;
  std::optional<std::string> refresh_token;
  std::string token_endpoint;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;

  friend bool operator==(const Session&, const Session&) = default;
};

// The session's members in field order, refresh_token left out when absent.
Json session_to_json_value(const Session& session);

// Compact JSON text of the session: the secret kept in the OS secure store.
std::string session_to_json(const Session& session);

// Reads a stored record from a parsed object (members of other names ignored). `duplicates`
// and `pointer` come from read_json: a repeated known member fails with "duplicate field `x`"
// and its position. Fails with the reader's message (no position for type problems).
[[nodiscard]] Result<Session> session_from_parsed(const Json& value, const std::vector<JsonDuplicate>& duplicates,
                                                  std::string_view pointer);

// Reads a whole text (the secure-store secret) as a session record.
[[nodiscard]] Result<Session> session_from_json(std::string_view text);

// The token's "email" claim, else "sub", else "unknown identity", as terminal_safe() makes it fit for a
// terminal. Never fails.
std::string session_identity(const Session& session);

// Whole seconds since the Unix epoch, 0 before it.
uint64_t now_secs();

}  // namespace velmora
