#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/store/secret_service.hpp"

namespace velmora::test {

// An in-memory secret client in place of the Secret Service while it lives, so that what the
// store does with each answer is tested without a bus or a keyring. Entries are found by
// service and username alone, as the Secret Service finds them; a missing one is the client's
// "No matching credential found".
class MemorySecretClient final : public SecretClient {
 public:
  enum class Operation { open, read, write, remove };

  // One call as the store made it.
  struct Call {
    Operation operation;
    std::string service;
    std::string username;
    std::optional<std::chrono::milliseconds> within;

    friend bool operator==(const Call&, const Call&) = default;
    friend void PrintTo(const Call& call, std::ostream* out);
  };

  MemorySecretClient();
  ~MemorySecretClient();
  MemorySecretClient(const MemorySecretClient&) = delete;
  MemorySecretClient& operator=(const MemorySecretClient&) = delete;

  ClientResult<void> open() override;
  ClientResult<std::string> read(const std::string& service, const std::string& username) override;
  ClientResult<void> write(const std::string& service, const std::string& username, const std::string& label,
                           const std::string& secret, std::optional<std::chrono::milliseconds> within) override;
  ClientResult<void> remove(const std::string& service, const std::string& username,
                            std::optional<std::chrono::milliseconds> within) override;

  // Every later call of `operation` fails with `failure`. Every call opens first, as the real
  // client does, so a failed opening fails them all.
  void fail(Operation operation, ClientFailure failure);

  void put(const std::string& service, const std::string& username, const std::string& secret);
  // The entry's secret; nullopt when there is none.
  std::optional<std::string> secret(const std::string& service, const std::string& username) const;
  size_t size() const { return m_entries.size(); }

  // The calls the store made, in order.
  const std::vector<Call>& calls() const { return m_calls; }

 private:
  // The failure a call of `operation` meets, if any.
  std::optional<ClientFailure> failure_of(Operation operation) const;

  std::map<std::pair<std::string, std::string>, std::string> m_entries;
  std::map<Operation, ClientFailure> m_failures;
  std::vector<Call> m_calls;
};

// Failures in the client's own words: no Secret Service on the bus, one that did not answer in
// five seconds, and a keyring that stays locked.
ClientFailure no_secret_service();
ClientFailure silent_secret_service();
ClientFailure locked_keyring();

}  // namespace velmora::test
