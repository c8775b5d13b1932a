#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/store/session.hpp"

namespace velmora {

// Where a gateway's session is kept: the OS secure store, or credentials.json itself.
enum class SlotKind { keyring, file };

struct Slot {
  SlotKind kind = SlotKind::keyring;
  std::optional<Session> session;  // set exactly for file slots
  // A file slot whose session belongs in the secure store: a renewal could not write it there,
  // so it is kept in the file until a later store succeeds. In the file as the member
  // "keyring_pending": true, which readers that do not know it ignore.
  bool keyring_pending = false;
};

// What a credentials.json text holds.
struct CredentialsContent {
  std::optional<std::string> current;
  std::map<std::string, Slot> sessions;
  // Entries of the secure store that a sign-in replaced by a file slot and could not delete
  // then: gateway origin → service name. In the file as the top-level member
  // "pending_deletions", which readers that do not know it ignore.
  std::map<std::string, std::string> pending_deletions;
};

// A file slot's session members as they stand in a text: views into it, values and bytes alike
// (the quick reader takes strings without escapes only).
struct SlotFields {
  std::string_view jwt;
  std::optional<std::string_view> refresh_token;
  std::string_view token_endpoint;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  bool keyring_pending = false;  // Slot::keyring_pending
};

}  // namespace velmora
