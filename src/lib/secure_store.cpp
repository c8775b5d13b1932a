#include "lib/secure_store.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/fs.hpp"
#include "lib/secret_service.hpp"

namespace velmora {

std::string service_name() {
  const char* home = std::getenv("VELMORA_HOME");
  if (!home || !*home) return "velmora";
  return fmt::format("velmora ({})", lossy_utf8(home));
}

Result<std::optional<Session>> secure_store_read(const std::string& service, const std::string& gateway) {
  auto secret = secret_client_read(service, gateway);
  if (!secret) {
    if (secret.error().kind == ClientFailureKind::no_entry) return std::nullopt;
    return failure(fmt::format("the session for {} is in the OS secure store, which could not be opened: {}",
                               gateway, secret.error().text));
  }
  auto session = session_from_json(*secret);
  if (!session) {
    return failure(fmt::format("the session for {} in the OS secure store is unreadable: {}", gateway,
                               session.error().message));
  }
  return std::optional<Session>(std::move(*session));
}

Result<void> secure_store_write(const std::string& service, const std::string& gateway,
                                const Session& session) {
  // The label is for people browsing the store; entries are found by their attributes.
  std::string label = fmt::format("keyring:{}@{}", gateway, service);
  auto written = secret_client_write(service, gateway, label, session_to_json(session));
  if (!written) return failure(written.error().text);
  return {};
}

Result<void> secure_store_delete(const std::string& service, const std::string& gateway) {
  auto deleted = secret_client_delete(service, gateway);
  if (!deleted && deleted.error().kind != ClientFailureKind::no_entry) {
    return failure(fmt::format("could not remove the session for {} from the OS secure store: {}", gateway,
                               deleted.error().text));
  }
  return {};
}

Result<void> secure_store_probe(const std::string& service) {
  // Only the connection is opened: the entry for "probe" under `service` would be a name and
  // nothing more, so neither it nor anything else is looked up.
  (void)service;
  auto opened = secret_client_open();
  if (!opened) return failure(opened.error().text);
  return {};
}

}  // namespace velmora
