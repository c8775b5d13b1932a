#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/store/session.hpp"
#include "lib/store/slot.hpp"
#include "lib/store/storage_mode.hpp"

namespace velmora {

// Reads `text` as credentials.json (current, sessions and pending deletions); any fault fails
// the whole text with the reader's message.
[[nodiscard]] Result<Credentials> read_credentials_text(std::string_view text);
// The same from the text as read_json read it.
[[nodiscard]] Result<Credentials> read_credentials_parsed(const ParsedJson& parsed);

// Reads VELMORA_STORAGE and credentials.json under `home`. An unreadable file is a load
// problem, not a failure; an unknown storage value or an OS read error is a failure.
[[nodiscard]] Result<Credentials> open_credentials(const std::string& home);

// "{path}: {load problem} — run: velmora login <gateway-url>", the path shown lossily.
std::string unreadable_credentials_message(std::string_view path, std::string_view problem);
std::string unreadable_credentials_message(const Credentials& credentials);

// The gateway's session wherever it is kept; nullopt when there is none.
[[nodiscard]] Result<std::optional<Session>> load_session(const Credentials& credentials, const std::string& gateway);

// Who stores a session. A renewal's session must be kept whatever fails: the tokens it
// replaced may already be void at the gateway.
enum class StoreFor { sign_in, renewal };

// Keeps a new or renewed session, in memory (and in the secure store for keyring slots). A
// slot with keyring_pending goes to the secure store, and stays in the file (a fallback) when
// that fails. For a renewal, a keyring slot whose write fails or takes longer than a few
// seconds becomes such a slot (a fallback) instead of failing.
[[nodiscard]] Result<StoreOutcome> store_session(Credentials& credentials, const std::string& gateway,
                                                 const Session& session, StoreFor who = StoreFor::sign_in);

void set_current(Credentials& credentials, const std::string& gateway);

// Deletes the entries recorded in `credentials.pending_deletions` from the secure store, each
// within a few seconds, and drops the record of each one deleted (or found missing). A record
// whose gateway has a keyring slot again under the same service names that slot's live entry:
// it is dropped, never deleted.
PendingLeft process_pending_deletions(Credentials& credentials);

// Forgets the gateway; gives whether it had a slot. `current` moves to the greatest remaining key.
// A keyring slot's entry is deleted first (its failure keeps the slot); a pending slot's older
// entry is deleted if the store answers within a few seconds.
[[nodiscard]] Result<bool> remove_session(Credentials& credentials, const std::string& gateway);

// Forgets every gateway in key order; gives how many slots there were.
[[nodiscard]] Result<size_t> remove_all_sessions(Credentials& credentials);

// Keeps `credentials` until the process ends instead of freeing it now: with many sessions,
// freeing them one by one costs more than the whole exit, and the run's answer waits for it.
void drop_without_freeing(Credentials&& credentials);

}  // namespace velmora
