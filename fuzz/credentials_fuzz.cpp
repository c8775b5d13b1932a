// The credentials.json reader, and its writer read back.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/saved_form.hpp"

namespace velmora::fuzz {
namespace {

// Field names a message may quote; is_record_message() refuses a missing or duplicate field
// message that quotes another name.
constexpr std::initializer_list<std::string_view> k_names = {
    "current", "sessions", "storage", "jwt", "refresh_token", "token_endpoint", "issued_at", "expires_at"};

// Accepts only known message shapes, so new wording that carried a token would stop the run.
bool is_credentials_message(std::string_view m) {
  if (is_reader_message(m) || is_record_message(m, k_names)) return true;
  // The storage value is named, being no secret.
  return m.starts_with("unknown variant `") && m.ends_with("`, expected `keyring` or `file`");
}

bool same_slots(const std::map<std::string, Slot>& a, const std::map<std::string, Slot>& b) {
  // Sizes are compared first because the loop tests only the end of a; j would run past a shorter
  // b.
  if (a.size() != b.size()) return false;
  // Both maps iterate in key order, so equal maps line up pair by pair.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.kind != j->second.kind || i->second.session != j->second.session)
      return false;
  return true;
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  auto content = read_credentials_text(fuzz::as_text(data, size));
  if (!content) {
    fuzz::check(fuzz::is_credentials_message(content.error().message), "credentials message", content.error().message);
    return 0;
  }
  for (const auto& [gateway, slot] : content->sessions)
    fuzz::check(slot.session.has_value() == (slot.kind == SlotKind::file), "a session exactly for file slots", gateway);

  // The round trip compares parsed values, not bytes, so input laid out unlike the writer's text
  // can still pass.
  Credentials credentials;
  credentials.current = content->current;
  credentials.sessions = content->sessions;
  const std::string text = credentials_file_text(credentials);
  auto back = read_credentials_text(text);
  // check() aborts on failure, so back is dereferenced below only when it holds a value.
  fuzz::check(back.has_value(), "written credentials do not read back", text);
  fuzz::check(back->current == content->current, "current changed on the way back", text);
  fuzz::check(fuzz::same_slots(back->sessions, content->sessions), "sessions changed on the way back", text);
  return 0;
}
