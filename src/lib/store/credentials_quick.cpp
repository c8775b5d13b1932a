#include "lib/store/credentials_quick.hpp"

#include <cstdint>
#include <ranges>

#include "lib/base/utf8.hpp"
#include "lib/json/json_scan.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/mapped_file.hpp"
#include "lib/os/own_file.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/slot.hpp"
#include "lib/store/storage_mode.hpp"
#include "lib/store/store_files.hpp"

namespace velmora {
namespace {

// About the size of a file slot as the tool writes it.
constexpr size_t k_typical_slot_size = 256;

// The members of a slot that the full reader looks at, as bit positions.
enum SlotMember : unsigned {
  k_storage,
  k_jwt,
  k_refresh_token,
  k_token_endpoint,
  k_issued_at,
  k_expires_at,
  k_keyring_pending,
};

constexpr unsigned bit(SlotMember m) { return 1U << m; }
// What a file slot cannot do without (a refresh token it can).
constexpr unsigned k_file_needs = bit(k_jwt) | bit(k_token_endpoint) | bit(k_issued_at) | bit(k_expires_at);

std::optional<SlotMember> slot_member(std::string_view key) {
  // The names differ in length, so each length has one name to compare with.
  auto is = [&](std::string_view name, SlotMember member) {
    return key == name ? std::optional<SlotMember>(member) : std::nullopt;
  };
  switch (key.size()) {
    case 3: return is("jwt", k_jwt);
    case 7: return is("storage", k_storage);
    case 9: return is("issued_at", k_issued_at);
    case 10: return is("expires_at", k_expires_at);
    case 13: return is("refresh_token", k_refresh_token);
    case 14: return is("token_endpoint", k_token_endpoint);
    case 15: return is("keyring_pending", k_keyring_pending);
    default: return std::nullopt;
  }
}

// The scanner of credentials.json: not sure of any part, it gives up on the whole text.
class Scanner : private JsonScanner {
 public:
  // With `fields`, each slot's members are kept there too, in the order of the entries.
  explicit Scanner(std::string_view text, std::vector<SlotFields>* fields = nullptr)
      : JsonScanner(text), m_fields(fields) {}

  std::optional<QuickContent> credentials() {
    QuickContent content;
    // Growing the list from nothing would copy it over and over.
    content.entries.reserve(static_cast<size_t>(m_end - m_at) / k_typical_slot_size);
    if (m_fields) m_fields->reserve(content.entries.capacity());
    bool seen_current = false;
    bool seen_sessions = false;
    bool seen_pending = false;
    skip_space();
    const bool ok = object([&](std::string_view key) {
      if (key == "current") {
        if (seen_current) return false;
        seen_current = true;
        if (at('n')) return literal("null");
        std::string_view current;
        if (!string(current)) return false;
        content.current = current;
        return true;
      }
      if (key == "sessions") {
        if (seen_sessions) return false;
        seen_sessions = true;
        return object([&](std::string_view origin) { return slot(origin, content); });
      }
      if (key == "pending_deletions") {
        // Anything but a map of plain strings is the full reader's to report and ignore.
        if (seen_pending) return false;
        seen_pending = true;
        return object([&](std::string_view gateway) {
          std::string_view service;
          if (!plain_string(service)) return false;
          content.pending_deletions.emplace_back(gateway, service);
          return true;
        });
      }
      return false;
    });
    if (!ok) return std::nullopt;
    skip_space();
    if (m_at != m_end) return std::nullopt;
    return content;
  }

  // The whole text as a save writes it (no other layout, keys in rising order, every string
  // plain), with `gateway`'s slot in `found`: the saved-form check and the scan in one pass,
  // which keeps no other slot.
  bool saved_form(std::string_view gateway, SavedFormSlot& found) {
    if (!literal("{\n")) return false;
    std::string_view text;
    if (literal("  \"current\": ") && (!plain_string(text) || !literal(",\n"))) return false;
    if (!literal("  \"sessions\": ")) return false;
    if (literal("{}")) return pending_and_end(found.pending_deletions);
    if (!literal("{\n    ")) return false;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view origin;
      if (!plain_string(origin) || (!first && !(previous < origin)) || !literal(": ")) return false;
      const char* start = m_at;
      SlotFields fields;
      const auto kind = saved_slot_object<true>(fields);
      if (!kind) return false;
      if (origin == gateway) {
        found.entry = QuickEntry{origin, *kind, std::string_view(start, static_cast<size_t>(m_at - start))};
        found.fields = fields;
      }
      previous = origin;
      if (!literal(",\n    ")) return literal("\n  }") && pending_and_end(found.pending_deletions);
    }
  }

  // After "sessions" in the saved form: the record of pending deletions when there is one, in
  // key order (`found` says whether there is one), then the end.
  bool pending_and_end(bool& found) {
    if (literal(",\n  \"pending_deletions\": {\n    ")) {
      found = true;
      std::string_view previous;
      for (bool first = true;; first = false) {
        std::string_view gateway, service;
        if (!plain_string(gateway) || (!first && !(previous < gateway)) || !literal(": ") || !plain_string(service))
          return false;
        previous = gateway;
        if (!literal(",\n    ")) break;
      }
      if (!literal("\n  }")) return false;
    }
    return literal("\n}") && at_end();
  }

  // One slot's object, the whole text; nullopt where `slot` would give up.
  std::optional<SlotKind> slot_text(SlotFields& fields) {
    auto kind = slot_object(fields);
    return kind && m_at == m_end ? kind : std::nullopt;
  }

 private:
  // One slot of "sessions", inside three open objects.
  bool slot(std::string_view origin, QuickContent& content) {
    const char* start = m_at;
    SlotFields fields;
    auto kind = slot_object(fields);
    if (!kind) return false;
    if (m_fields) m_fields->push_back(fields);
    content.entries.push_back(QuickEntry{origin, *kind, std::string_view(start, static_cast<size_t>(m_at - start))});
    return true;
  }

  // A slot's object at the current byte: its kind, and for a file slot its members in `fields`.
  std::optional<SlotKind> slot_object(SlotFields& fields) {
    const char* start = m_at;
    if (auto kind = saved_slot_object(fields)) return kind;
    m_at = start;
    fields = SlotFields{};
    return any_slot_object(fields);
  }

  // A slot laid out exactly as a save writes it (nearly every slot), read by comparing its
  // fixed text instead of member by member. nullopt at the first difference: the caller then
  // reads it the general way, which takes such a slot with the same members.
  // With `plain_only`, only strings that a save writes unescaped.
  template <bool plain_only = false>
  std::optional<SlotKind> saved_slot_object(SlotFields& fields) {
    auto text = [&](std::string_view& out) { return plain_only ? plain_string(out) : string(out); };
    if (!literal("{\n      \"storage\": \"")) return std::nullopt;
    if (literal("keyring\"\n    }")) return SlotKind::keyring;
    if (!literal("file\",\n      \"jwt\": ") || !text(fields.jwt)) return std::nullopt;
    if (literal(",\n      \"refresh_token\": ")) {
      std::string_view refresh_token;
      if (!text(refresh_token)) return std::nullopt;
      fields.refresh_token = refresh_token;
    }
    if (!literal(",\n      \"token_endpoint\": ") || !text(fields.token_endpoint)) return std::nullopt;
    if (!literal(",\n      \"issued_at\": ") || !u64(fields.issued_at)) return std::nullopt;
    if (!literal(",\n      \"expires_at\": ") || !u64(fields.expires_at)) return std::nullopt;
    if (literal(",\n      \"keyring_pending\": true")) fields.keyring_pending = true;
    if (!literal("\n    }")) return std::nullopt;
    return SlotKind::file;
  }

  std::optional<SlotKind> any_slot_object(SlotFields& fields) {
    unsigned seen = 0;
    std::optional<SlotKind> kind;
    const bool ok = object([&](std::string_view key) {
      const auto member = slot_member(key);
      if (!member) return value(3);
      if ((seen & bit(*member)) != 0) return false;
      seen |= bit(*member);
      std::string_view text;
      switch (*member) {
        case k_storage:
          if (!string(text)) return false;
          if (text == "keyring") {
            kind = SlotKind::keyring;
          } else if (text == "file") {
            kind = SlotKind::file;
          } else {
            return false;
          }
          return true;
        case k_refresh_token:
          if (at('n')) return literal("null");
          if (!string(text)) return false;
          fields.refresh_token = text;
          return true;
        case k_jwt: return string(fields.jwt);
        case k_token_endpoint: return string(fields.token_endpoint);
        case k_issued_at: return u64(fields.issued_at);
        case k_expires_at: return u64(fields.expires_at);
        case k_keyring_pending:
          // Only true counts; any other value is ignored, as by the full reader.
          if (at('t')) {
            fields.keyring_pending = true;
            return literal("true");
          }
          return value(3);
      }
      return false;
    });
    if (!ok || !kind) return std::nullopt;
    if (*kind == SlotKind::file && (seen & k_file_needs) != k_file_needs) return std::nullopt;
    return kind;
  }

  std::vector<SlotFields>* m_fields;
};

}  // namespace

std::optional<QuickContent> quick_credentials_text(std::string_view text) { return Scanner(text).credentials(); }

std::optional<QuickContent> quick_credentials_text(std::string_view text, std::vector<SlotFields>& fields) {
  return Scanner(text, &fields).credentials();
}

std::optional<SavedFormSlot> saved_form_slot(std::string_view text, std::string_view gateway) {
  SavedFormSlot found;
  if (!Scanner(text).saved_form(gateway, found)) return std::nullopt;
  return found;
}

bool QuickCredentials::intact() const { return text && text->intact(); }

Session session_of(const SlotFields& f) {
  Session s;
  s.jwt = std::string(f.jwt);
  if (f.refresh_token) s.refresh_token = std::string(*f.refresh_token);
  s.token_endpoint = std::string(f.token_endpoint);
  s.issued_at = f.issued_at;
  s.expires_at = f.expires_at;
  return s;
}

Session QuickEntry::session() const {
  // The slot's text was checked when it was found; read again, it gives its members. Kept out
  // of the first pass, which only one slot of a large file needs.
  SlotFields f;
  Scanner(object).slot_text(f);
  return session_of(f);
}

std::optional<Credentials> quick_credentials_content(const std::string& path) {
  auto mapped = MappedFile::open(path, k_max_text_file);
  // Another user's file is the full reader's to refuse, with its reason.
  if (!mapped || !is_own(mapped->owner(), mapped->mode())) return std::nullopt;
  const std::string_view text = mapped->text();
  // One pass that keeps every slot's members, since every session is built here.
  std::vector<SlotFields> fields;
  auto quick = quick_credentials_text(text, fields);
  if (!quick || !mapped->intact()) return std::nullopt;
  Credentials content;
  if (quick->current) content.current = std::string(*quick->current);
  for (const auto& [gateway, service] : quick->pending_deletions)
    content.pending_deletions.insert_or_assign(std::string(gateway), std::string(service));
  // In text order: a gateway given twice keeps its later slot, as in the full reader.
  for (size_t i = 0; i < quick->entries.size(); ++i) {
    const QuickEntry& entry = quick->entries[i];
    Slot slot{entry.kind, std::nullopt};
    if (entry.kind == SlotKind::file) {
      slot.session = session_of(fields[i]);
      slot.keyring_pending = fields[i].keyring_pending;
    }
    // Saved files are in key order: each slot then goes in at the end without a search.
    if (content.sessions.empty() || content.sessions.rbegin()->first < entry.origin)
      content.sessions.emplace_hint(content.sessions.end(), std::string(entry.origin), std::move(slot));
    else
      content.sessions.insert_or_assign(std::string(entry.origin), std::move(slot));
  }
  // Copied out of the mapping: it counts only if the file stayed whole meanwhile.
  if (!mapped->intact()) return std::nullopt;
  return content;
}

std::optional<QuickCredentials> quick_credentials(const std::string& home) {
  if (!storage_mode_from_env()) return std::nullopt;
  QuickCredentials credentials;
  credentials.path = credentials_file_in(home);
  credentials.text = MappedFile::open(credentials.path, k_max_text_file);
  // The file's own status comes with the mapping; the home costs one more look. Either one not
  // the user's own is the full reader's to refuse, with its reason.
  if (!credentials.text || !is_own(credentials.text->owner(), credentials.text->mode()) || !check_own_path(home))
    return std::nullopt;
  const std::string_view text = credentials.text->text();
  // No separate pass for UTF-8 (read_text_file's rule, a failure for the full reader to
  // report): the scanner takes no byte from 0x80 on outside a string, and checks every string
  // that has one, so the text it accepts is UTF-8.
  auto content = quick_credentials_text(text);
  if (!content || !credentials.intact()) return std::nullopt;
  if (content->current) credentials.current = std::string(*content->current);
  if (!credentials.intact()) return std::nullopt;
  credentials.entries = std::move(content->entries);
  if (trace_enabled())
    trace("storage: {}; sessions listed in {} (quick read)", storage_setting_text(), lossy_utf8(credentials.path));
  return credentials;
}

const QuickEntry* find_quick_entry(std::span<const QuickEntry> entries, std::string_view origin) {
  for (const QuickEntry& entry : std::views::reverse(entries)) {
    if (entry.origin != origin) continue;
    trace("slot for {}: {}", origin, entry.kind == SlotKind::file ? "in the file" : "in the OS secure store");
    return &entry;
  }
  trace("slot for {}: none", origin);
  return nullptr;
}

}  // namespace velmora
