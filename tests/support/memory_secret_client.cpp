/*
 * Replaces the secret client with maps in memory, so that tests can script its answers.
 * Constructing an object registers it, and destroying it clears the registration. Each client call
 * is first logged, then checked against the scripted failures, and only then touches the entries,
 * so a failed call is recorded but changes nothing. Tests set up and inspect entries through
 * separate methods that bypass both the log and the failures.
 */
#include "support/memory_secret_client.hpp"

#include <fmt/format.h>

namespace velmora::test {

namespace {

const char* operation_name(MemorySecretClient::Operation operation) {
  switch (operation) {
    case MemorySecretClient::Operation::open: return "open";
    case MemorySecretClient::Operation::read: return "read";
    case MemorySecretClient::Operation::write: return "write";
    case MemorySecretClient::Operation::remove: return "remove";
  }
  return "?";
}

ClientFailure no_entry() { return {ClientFailureKind::no_entry, "No matching credential found"}; }

}  // namespace

void PrintTo(const MemorySecretClient::Call& call, std::ostream* out) {
  *out << fmt::format("{} {} {}", operation_name(call.operation), call.service, call.username);
  if (call.within) *out << fmt::format(" within {} ms", call.within->count());
}

MemorySecretClient::MemorySecretClient() { set_secret_client(this); }

// Clears the registration and does not put back an earlier client, so two of these objects should
// not overlap in time.
MemorySecretClient::~MemorySecretClient() { set_secret_client(nullptr); }

std::optional<ClientFailure> MemorySecretClient::failure_of(Operation operation) const {
  // Opening comes first, so its failure wins: with failures set for both open and read, a read
  // reports the one for open.
  for (Operation step : {Operation::open, operation}) {
    if (auto it = m_failures.find(step); it != m_failures.end()) return it->second;
  }
  return std::nullopt;
}

ClientResult<void> MemorySecretClient::open() {
  m_calls.push_back({Operation::open, {}, {}, std::nullopt});
  if (auto failure = failure_of(Operation::open)) return std::unexpected(*failure);
  return {};
}

ClientResult<std::string> MemorySecretClient::read(const std::string& service, const std::string& username) {
  m_calls.push_back({Operation::read, service, username, std::nullopt});
  if (auto failure = failure_of(Operation::read)) return std::unexpected(*failure);
  auto it = m_entries.find({service, username});
  if (it == m_entries.end()) return std::unexpected(no_entry());
  return it->second;
}

// The label is neither stored nor logged. The time limit is only logged for the test to compare;
// nothing here waits. An existing entry for the same service and username is overwritten.
ClientResult<void> MemorySecretClient::write(const std::string& service, const std::string& username,
                                             const std::string&, const std::string& secret,
                                             std::optional<std::chrono::milliseconds> within) {
  m_calls.push_back({Operation::write, service, username, within});
  if (auto failure = failure_of(Operation::write)) return std::unexpected(*failure);
  m_entries.insert_or_assign({service, username}, secret);
  return {};
}

ClientResult<void> MemorySecretClient::remove(const std::string& service, const std::string& username,
                                              std::optional<std::chrono::milliseconds> within) {
  m_calls.push_back({Operation::remove, service, username, within});
  if (auto failure = failure_of(Operation::remove)) return std::unexpected(*failure);
  // erase gives the number of entries removed, 0 or 1 in a map, so removing a missing entry is
  // reported just as reading one is.
  if (m_entries.erase({service, username}) == 0) return std::unexpected(no_entry());
  return {};
}

// A second failure for the same operation replaces the first, and it stays in force for the
// object's lifetime.
void MemorySecretClient::fail(Operation operation, ClientFailure failure) {
  m_failures.insert_or_assign(operation, std::move(failure));
}

void MemorySecretClient::put(const std::string& service, const std::string& username, const std::string& secret) {
  m_entries.insert_or_assign({service, username}, secret);
}

std::optional<std::string> MemorySecretClient::secret(const std::string& service, const std::string& username) const {
  auto it = m_entries.find({service, username});
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

ClientFailure no_secret_service() {
  return {ClientFailureKind::platform, "Platform failure: no secret service provider or dbus session found"};
}

// Only the wording speaks of 5 seconds; a call scripted with this failure returns at once.
ClientFailure silent_secret_service() {
  return {ClientFailureKind::no_answer, "Platform failure: the Secret Service did not answer within 5 seconds"};
}

ClientFailure locked_keyring() {
  return {ClientFailureKind::not_accessible, "Couldn't access platform storage: SS Error: object locked"};
}

}  // namespace velmora::test
