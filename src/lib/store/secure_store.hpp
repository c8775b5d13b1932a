#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/store/session.hpp"

namespace velmora {

// "velmora", or "velmora ({VELMORA_HOME})" with invalid UTF-8 replaced.
std::string service_name();

// The gateway's entry: a session, nullopt when no item matches, or
// "the session for {gateway} is in the OS secure store, which could not be opened: {cause}" /
// "the session for {gateway} in the OS secure store is unreadable: {reader message}".
[[nodiscard]] Result<std::optional<Session>> secure_store_read(const std::string& service, const std::string& gateway);

// Creates or replaces the gateway's entry, within `within` when given (SecretClient::write).
// The failure is the client's own text ("Platform failure: …", "Couldn't access platform
// storage: …", …) for the caller to wrap.
[[nodiscard]] Result<void> secure_store_write(const std::string& service, const std::string& gateway,
                                              const Session& session,
                                              std::optional<std::chrono::milliseconds> within = std::nullopt);

// Deletes the gateway's entry; a missing entry is success. Failure:
// "could not remove the session for {gateway} from the OS secure store: {cause}". With `within`,
// as secure_store_write.
[[nodiscard]] Result<void> secure_store_delete(const std::string& service, const std::string& gateway,
                                               std::optional<std::chrono::milliseconds> within = std::nullopt);

// Succeeds when a Secret Service can be reached (an encrypted session opens); otherwise the
// client's text. Reads and writes nothing.
[[nodiscard]] Result<void> secure_store_probe();

}  // namespace velmora
