#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/store/session.hpp"
#include "lib/store/slot.hpp"

namespace velmora {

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

// The session that a file slot's members hold.
Session session_of(const SlotFields& fields);

// One slot of "sessions" as it stands in the text.
struct QuickEntry {
  std::string_view origin;  // the key; it has no escapes, so its bytes are its value
  SlotKind kind = SlotKind::keyring;
  std::string_view object;  // the slot's whole object, braces included

  // The session of a file slot, as the full reader would read it (its strings have no escapes,
  // so their bytes are their values).
  Session session() const;
};

// A credentials.json text checked in one pass without being built.
struct QuickContent {
  std::optional<std::string_view> current;
  std::vector<QuickEntry> entries;  // in text order; a key given twice is here twice
  // The record of pending deletions (gateway, service), in text order; plain strings only.
  std::vector<std::pair<std::string_view, std::string_view>> pending_deletions;
};

// Gives the view only when the full reader (read_credentials_text) accepts `text` too, with the
// same current and the same slots. Anything unusual (an escape, an exponent, another top-level
// member, a malformed or unfamiliar slot, deep nesting...) gives nullopt: read it in full.
[[nodiscard]] std::optional<QuickContent> quick_credentials_text(std::string_view text);
// The same, keeping each entry's members in `fields` too (empty ones for keyring slots), in the
// order of the entries.
[[nodiscard]] std::optional<QuickContent> quick_credentials_text(std::string_view text,
                                                                 std::vector<SlotFields>& fields);

// The slot of one gateway in a text that stands exactly as a save writes it.
struct SavedFormSlot {
  std::optional<QuickEntry> entry;  // the gateway's slot, when it has one
  SlotFields fields;                // its members, for a file slot
  bool pending_deletions = false;   // the text records secure-store entries to delete
};

// nullopt unless `text` is in the saved form (is_saved_form); else `gateway`'s slot, found in
// the same one pass over the text, which builds no other slot. Such a text is ASCII.
[[nodiscard]] std::optional<SavedFormSlot> saved_form_slot(std::string_view text, std::string_view gateway);

class MappedFile;

// What the full reader would hold, for the common path of `fresh_session`.
struct QuickCredentials {
  std::string path;  // home joined with "credentials.json"
  std::optional<std::string> current;
  std::vector<QuickEntry> entries;         // views into `text`
  std::shared_ptr<const MappedFile> text;  // the file mapped into memory (lib/os/mapped_file.hpp)

  // False once the file shrank under the mapping (someone truncated it in place): what was read
  // through the views is then not the file, and the caller must read it in full. The views are
  // the only mapping the process may hold meanwhile.
  bool intact() const;
};

// The credentials that the quick reader takes from the file at `path`, for open_credentials;
// nullopt wherever quick_credentials would give it.
[[nodiscard]] std::optional<Credentials> quick_credentials_content(const std::string& path);

// Reads VELMORA_STORAGE and credentials.json under `home` like open_credentials, but gives
// nullopt where that would fail, have a load problem or start empty (a missing file), and
// wherever quick_credentials_text is unsure.
[[nodiscard]] std::optional<QuickCredentials> quick_credentials(const std::string& home);

// The entry that counts for `origin` (the last one with that key), or nullptr.
const QuickEntry* find_quick_entry(std::span<const QuickEntry> entries, std::string_view origin);

}  // namespace velmora
