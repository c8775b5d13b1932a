#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace velmora {

// The secure-store client: one connection per process to the freedesktop Secret Service on
// the session bus, through libsecret, which is loaded on first use. Items are found by the
// attributes "service" and "username" alone, in any collection.

// What went wrong, as far as callers need to tell failures apart.
// `no_answer` is a platform failure whose cause is a Secret Service that did not answer in time.
enum class ClientFailureKind { no_entry, platform, not_accessible, ambiguous, bad_encoding, no_answer };

// A failure of the client: its kind and the whole text shown to the user
// ("No matching credential found", "Platform failure: …", "Couldn't access platform storage: …",
// "Entry is matched by {n} credentials: …", "Password data is not valid UTF-8").
struct ClientFailure {
  ClientFailureKind kind = ClientFailureKind::platform;
  std::string text;

  friend bool operator==(const ClientFailure&, const ClientFailure&) = default;
};

template <class T>
using ClientResult = std::expected<T, ClientFailure>;

// How long the client waits for the Secret Service before it gives up on a call.
struct ClientLimits {
  // A stopped or hung keyring must cost a command a few seconds, not D-Bus's 25 for every call:
  // the helpers run before Claude Code's requests, which wait for them.
  std::chrono::milliseconds call{5'000};
  // Anything that may put a prompt in front of the user (unlock, create, delete).
  std::chrono::milliseconds prompt{120'000};
  // For a call cancelled at its limit to finish before it is abandoned.
  std::chrono::milliseconds cancel_grace{2'000};
};

// Replaces the limits of this process's client; for tests, which shorten them.
void secret_client_set_limits(const ClientLimits& limits);

// What the secure store keeps its entries in, call by call: the Secret Service unless
// set_secret_client put another in its place (tests keep one in memory).
class SecretClient {
 public:
  [[nodiscard]] virtual ClientResult<void> open() = 0;
  [[nodiscard]] virtual ClientResult<std::string> read(const std::string& service, const std::string& username) = 0;
  [[nodiscard]] virtual ClientResult<void> write(const std::string& service, const std::string& username,
                                                 const std::string& label, const std::string& secret,
                                                 std::optional<std::chrono::milliseconds> within) = 0;
  [[nodiscard]] virtual ClientResult<void> remove(const std::string& service, const std::string& username,
                                                  std::optional<std::chrono::milliseconds> within) = 0;

 protected:
  // Trivial, so that the process's own client needs nothing run before main or at exit.
  constexpr SecretClient() = default;
  ~SecretClient() = default;
};

// The client of this process: the Secret Service's, which loads libsecret on its first call.
SecretClient& secret_client();

// Puts `client` in place of the Secret Service's for this process; nullptr puts that back.
void set_secret_client(SecretClient* client);

}  // namespace velmora
