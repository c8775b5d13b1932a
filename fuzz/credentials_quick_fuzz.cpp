// The quick credentials reader against the full one: whatever the quick reader accepts, the
// full reader accepts too, with the same current gateway and the same slots; and the saved-form
// check accepts exactly the texts a save writes with plain strings, finding each slot there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_check.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/saved_form.hpp"
#include "lib/store/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view text = fuzz::as_text(data, size);
  const auto quick = quick_credentials_text(text);
  const bool saved = is_saved_form(text);
  if (!quick) {
    fuzz::check(!saved, "the saved-form check accepts what the quick reader refuses", text);
    return 0;
  }
  const auto full = read_credentials_text(text);
  if (!full) fuzz::fail("the quick reader accepts what the full reader refuses", full.error().message);

  // A renewal rewrites one slot of such a text and copies the rest: the rest must be what a
  // save writes. And every text a save writes with no string it would escape or that is not
  // ASCII (no backslash, no byte from 0x80 on) counts as saved.
  Credentials written;
  written.current = full->current;
  written.sessions = full->sessions;
  const bool plain =
      std::none_of(text.begin(), text.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
  fuzz::check(
      saved == (plain && credentials_file_text(written) == text),
      saved ? "a text in the saved form is not what a save writes" : "a text a save writes does not count as saved",
      text);

  fuzz::check(
      quick->current.has_value() == full->current.has_value() && (!quick->current || *quick->current == *full->current),
      "current differs", text);
  std::set<std::string_view> keys;
  for (const auto& entry : quick->entries) {
    keys.insert(entry.origin);
    fuzz::check(entry.object.starts_with('{') && entry.object.ends_with('}'), "a slot's text is no object",
                entry.object);
  }
  fuzz::check(keys.size() == full->sessions.size(), "the slots differ in number", text);
  for (const auto& [gateway, slot] : full->sessions) {
    const QuickEntry* entry = find_quick_entry(quick->entries, gateway);
    fuzz::check(entry != nullptr, "a slot is missing from the quick view", gateway);
    fuzz::check(entry->kind == slot.kind, "a slot's kind differs", gateway);
    if (slot.kind != SlotKind::file) continue;
    // fresh_session reads a file slot's session from the slot's own text.
    const auto session = session_from_json(entry->object);
    if (!session) fuzz::fail("a file slot's text does not read as a session", session.error().message);
    fuzz::check(slot.session && *session == *slot.session, "a file slot's session differs", gateway);
    // open_credentials and the quick look take the members the scanner picked out.
    fuzz::check(entry->session() == *slot.session, "a file slot's scanned members differ", gateway);
    // A renewal under the lock takes the slot and its members from the saved-form pass.
    if (!saved) continue;
    const auto found = saved_form_slot(text, gateway);
    fuzz::check(found && found->entry && found->entry->object == entry->object &&
                    found->entry->kind == SlotKind::file && session_of(found->fields) == *slot.session,
                "the saved-form pass finds another slot", gateway);
  }
  return 0;
}
