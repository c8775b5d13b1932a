#include "lib/store/saved_form.hpp"

#include <map>

#include <charconv>
#include <cstdint>
#include <optional>

#include "lib/json/json.hpp"
#include "lib/json/json_scan.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/slot.hpp"

namespace velmora {

namespace {

std::string_view decimal(uint64_t n, char (&digits)[20]) {
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return {digits, static_cast<size_t>(end - digits)};
}

// The file's text, appended to a string.
class AppendText {
 public:
  explicit AppendText(std::string& out) : m_out(out) {}
  void text(std::string_view s) { m_out += s; }
  void string(std::string_view s) {
    if (is_plain_json_text(s)) {
      m_out += '"';
      m_out += s;
      m_out += '"';
    } else {
      m_out += write_compact(Json(std::string(s)));
    }
  }
  void number(uint64_t n) {
    char digits[20];
    m_out += decimal(n, digits);
  }
  bool ok() const { return true; }

 private:
  std::string& m_out;
};

SlotFields fields_of(const Session& s) {
  SlotFields f;
  f.jwt = s.jwt;
  if (s.refresh_token) f.refresh_token = *s.refresh_token;
  f.token_endpoint = s.token_endpoint;
  f.issued_at = s.issued_at;
  f.expires_at = s.expires_at;
  return f;
}

// One slot's object, braces included; `session` is the file slot's session.
template <class Out>
void write_slot_object(Out& out, SlotKind kind, const SlotFields* session) {
  if (kind == SlotKind::keyring || !session) {
    out.text(kind == SlotKind::keyring ? "{\n      \"storage\": \"keyring\"\n    }"
                                       : "{\n      \"storage\": \"file\"\n    }");
    return;
  }
  // The fixed text between the values in one piece each: a slot is a dozen appends.
  out.text("{\n      \"storage\": \"file\",\n      \"jwt\": ");
  out.string(session->jwt);
  if (session->refresh_token) {
    out.text(",\n      \"refresh_token\": ");
    out.string(*session->refresh_token);
  }
  out.text(",\n      \"token_endpoint\": ");
  out.string(session->token_endpoint);
  out.text(",\n      \"issued_at\": ");
  out.number(session->issued_at);
  out.text(",\n      \"expires_at\": ");
  out.number(session->expires_at);
  if (session->keyring_pending) out.text(",\n      \"keyring_pending\": true");
  out.text("\n    }");
}

// The pretty text of the whole file. `for_each_slot(write)` calls `write(gateway, kind, session)`
// for each slot in key order, and stops once it gives false. The record of pending deletions
// follows the sessions, and is left out when empty.
template <class Out, class ForEachSlot>
void write_credentials(Out& out, std::optional<std::string_view> current, bool no_sessions,
                       const std::map<std::string, std::string>& pending, ForEachSlot&& for_each_slot) {
  out.text("{\n");
  if (current) {
    out.text("  \"current\": ");
    out.string(*current);
    out.text(",\n");
  }
  out.text("  \"sessions\": ");
  if (no_sessions) {
    out.text("{}");
  } else {
    out.text("{\n");
    bool first = true;
    for_each_slot([&](std::string_view gateway, SlotKind kind, const SlotFields* session) {
      out.text(first ? "    " : ",\n    ");
      first = false;
      out.string(gateway);
      out.text(": ");
      write_slot_object(out, kind, session);
      return out.ok();
    });
    out.text("\n  }");
  }
  if (!pending.empty()) {
    out.text(",\n  \"pending_deletions\": {\n");
    bool first = true;
    for (const auto& [gateway, service] : pending) {
      out.text(first ? "    " : ",\n    ");
      first = false;
      out.string(gateway);
      out.text(": ");
      out.string(service);
    }
    out.text("\n  }");
  }
  out.text("\n}");
}

}  // namespace

std::string credentials_file_text(const Credentials& credentials) {
  // Written directly rather than through a document: the same bytes as the pretty writer gives
  // for it, in time linear in the number of sessions.
  size_t size = 64 + (credentials.current ? credentials.current->size() : 0);
  for (const auto& [gateway, slot] : credentials.sessions) {
    // The member names, indentation and two numbers of a file slot, with room to spare.
    size += gateway.size() + 200;
    if (slot.session)
      size += slot.session->jwt.size() + slot.session->token_endpoint.size() +
              (slot.session->refresh_token ? slot.session->refresh_token->size() : 0);
  }
  for (const auto& [gateway, service] : credentials.pending_deletions) size += gateway.size() + service.size() + 16;
  std::string text;
  text.reserve(size);
  AppendText out(text);
  write_credentials(
      out, credentials.current, credentials.sessions.empty(), credentials.pending_deletions, [&](auto&& write) {
        for (const auto& [gateway, slot] : credentials.sessions) {
          std::optional<SlotFields> fields = slot.session ? std::optional(fields_of(*slot.session)) : std::nullopt;
          if (fields) fields->keyring_pending = slot.keyring_pending;
          if (!write(gateway, slot.kind, fields ? &*fields : nullptr)) return;
        }
      });
  return text;
}

std::string file_slot_text(const Session& session) {
  std::string slot;
  AppendText out(slot);
  const SlotFields fields = fields_of(session);
  write_slot_object(out, SlotKind::file, &fields);
  return slot;
}

std::string renewal_file_text(std::string_view gateway, const Session& session, std::string_view renewed_from,
                              bool keyring_pending) {
  std::string text;
  AppendText out(text);
  SlotFields fields = fields_of(session);
  fields.keyring_pending = keyring_pending;
  write_credentials(out, std::nullopt, false, {}, [&](auto&& write) { write(gateway, SlotKind::file, &fields); });
  // The member goes in before the slot's closing line: "\n    }\n  }\n}".
  constexpr std::string_view k_end = "\n    }\n  }\n}";
  text.resize(text.size() - k_end.size());
  out.text(",\n      \"renewed_from\": ");
  out.string(renewed_from);
  out.text(k_end);
  return text;
}

bool is_saved_form(std::string_view text) { return saved_form_slot(text, {}).has_value(); }

}  // namespace velmora
