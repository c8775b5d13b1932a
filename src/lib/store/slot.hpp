#pragma once

#include <map>
#include <optional>
#include <string>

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

// What credentials.json holds, and for the store's own reads where it is and how it is read.
// `sessions` is ordered by the bytes of the origin.
struct Credentials {
  std::string path;     // home joined with "credentials.json"
  std::string service;  // secure-store service name
  std::optional<std::string> current;
  std::map<std::string, Slot> sessions;
  // Entries of the secure store that a sign-in replaced by a file slot and could not delete
  // then: gateway origin → service name. In the file as the top-level member
  // "pending_deletions", which readers that do not know it ignore.
  std::map<std::string, std::string> pending_deletions;
  std::optional<std::string> load_problem;
  std::optional<SlotKind> mode;  // VELMORA_STORAGE: where new sessions go, when it says
  // credentials.json was there but could not be read as a file of sessions: a save keeps it aside.
  bool unreadable_on_disk = false;
};

// Where a stored session went; a fallback is the file instead of the secure store it belongs in.
enum class StoreKind { in_secure_store, in_file, fallback };

struct StoreOutcome {
  StoreKind kind = StoreKind::in_file;
  std::string fallback_reason;  // the secure store's failure text, for `fallback`
  // A sign-in with VELMORA_STORAGE=file over a keyring slot: the old entry is now in
  // `pending_deletions`, for process_pending_deletions once the file is saved.
  bool old_entry_recorded = false;
};

// What process_pending_deletions left: the entries still in the secure store, gateway → why.
struct PendingLeft {
  bool changed = false;  // some record was dropped: the file needs a save
  std::map<std::string, std::string> failures;
};

}  // namespace velmora
