#include "lib/store/secure_store.hpp"

#include <fmt/format.h>

#include "lib/base/utf8.hpp"
#include "lib/os/home.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/secret_service.hpp"

namespace velmora {

namespace {

// What a failure of the client is about, for the hint a person is shown.
Cause cause_of(const ClientFailure& failure) {
  switch (failure.kind) {
    case ClientFailureKind::not_accessible: return Cause::keyring_locked;
    case ClientFailureKind::platform: return Cause::keyring_unreachable;
    case ClientFailureKind::no_answer: return Cause::keyring_silent;
    case ClientFailureKind::no_entry:
    case ClientFailureKind::ambiguous:
    case ClientFailureKind::bad_encoding: break;
  }
  return Cause::none;
}

// One trace line per call of the client: the operation, its outcome and how long it took.
template <class T>
void trace_call(std::string_view operation, std::string_view gateway, const ClientResult<T>& result,
                TraceClock::time_point started) {
  if (!trace_enabled()) return;
  trace_write(fmt::format("secure store {} for {}: {} in {} ms", operation, gateway,
                          result ? std::string("ok") : result.error().text, trace_ms_since(started)));
}

}  // namespace

std::string service_name() {
  const char* home = nonempty_env("VELMORA_HOME");
  if (!home) return "velmora";
  return fmt::format("velmora ({})", lossy_utf8(home));
}

Result<std::optional<Session>> secure_store_read(const std::string& service, const std::string& gateway) {
  const auto started = trace_start();
  auto secret = secret_client().read(service, gateway);
  trace_call("read", gateway, secret, started);
  if (!secret) {
    if (secret.error().kind == ClientFailureKind::no_entry) return std::nullopt;
    return failure(fmt::format("the session for {} is in the OS secure store, which could not be opened: {}", gateway,
                               secret.error().text),
                   cause_of(secret.error()), gateway);
  }
  auto session = session_from_json(*secret);
  if (!session) {
    return failure(
        fmt::format("the session for {} in the OS secure store is unreadable: {}", gateway, session.error().message));
  }
  return std::optional<Session>(std::move(*session));
}

Result<void> secure_store_write(const std::string& service, const std::string& gateway, const Session& session,
                                std::optional<std::chrono::milliseconds> within) {
  // The label is for people browsing the store; entries are found by their attributes.
  std::string label = fmt::format("keyring:{}@{}", gateway, service);
  const auto started = trace_start();
  auto written = secret_client().write(service, gateway, label, session_to_json(session), within);
  trace_call("write", gateway, written, started);
  if (!written) return failure(written.error().text, cause_of(written.error()), gateway);
  return {};
}

Result<void> secure_store_delete(const std::string& service, const std::string& gateway,
                                 std::optional<std::chrono::milliseconds> within) {
  const auto started = trace_start();
  auto deleted = secret_client().remove(service, gateway, within);
  trace_call("delete", gateway, deleted, started);
  if (!deleted && deleted.error().kind != ClientFailureKind::no_entry) {
    return failure(
        fmt::format("could not remove the session for {} from the OS secure store: {}", gateway, deleted.error().text),
        cause_of(deleted.error()), gateway);
  }
  return {};
}

Result<void> secure_store_probe() {
  // Only the connection is opened: an entry looked up for the probe would be a name and nothing
  // more, so no entry is looked up.
  const auto started = trace_start();
  auto opened = secret_client().open();
  trace_call("probe", "the service", opened, started);
  if (!opened) return failure(opened.error().text, cause_of(opened.error()), "");
  return {};
}

}  // namespace velmora
