#pragma once

#include <string>
#include <string_view>

#include "lib/store/credentials.hpp"
#include "lib/store/session.hpp"

namespace velmora {

// The pretty file text (no final newline). Linear in the number of sessions.
std::string credentials_file_text(const Credentials& credentials);

// The object of a file slot holding `session` (braces included), as credentials_file_text
// writes it.
std::string file_slot_text(const Session& session);

// A credentials text holding only `gateway`'s file slot with `session` (keyring_pending as
// given) and, last in the slot, the member "renewed_from": `renewed_from`. Readers that do not know
// the member read a plain file slot.
std::string renewal_file_text(std::string_view gateway, const Session& session, std::string_view renewed_from,
                              bool keyring_pending);

// Whether `text` is exactly what a save writes for the sessions it holds (which the quick reader
// must accept): keys in order, the writer's layout, nothing else.
bool is_saved_form(std::string_view text);

}  // namespace velmora
