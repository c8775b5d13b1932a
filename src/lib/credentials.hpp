#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/session.hpp"

namespace velmora {

enum class StorageMode { unset, keyring, file };

enum class SlotKind { keyring, file };

struct Slot {
  SlotKind kind = SlotKind::keyring;
  std::optional<Session> session;  // set exactly for file slots
};

// The per-command view of credentials.json. `sessions` is ordered by the bytes of the origin.
struct Credentials {
  std::string path;     // home joined with "credentials.json"
  std::string service;  // secure-store service name
  std::optional<std::string> current;
  std::map<std::string, Slot> sessions;
  std::optional<std::string> load_problem;
  StorageMode mode = StorageMode::unset;
};

enum class StoreKind { in_secure_store, in_file, fallback };

struct StoreOutcome {
  StoreKind kind = StoreKind::in_file;
  std::string fallback_reason;  // the secure store's failure text, for `fallback`
};

// What a credentials.json text holds.
struct CredentialsContent {
  std::optional<std::string> current;
  std::map<std::string, Slot> sessions;
};

// Reads `text` as credentials.json; any fault fails the whole text with the reader's message.
[[nodiscard]] Result<CredentialsContent> read_credentials_text(std::string_view text);

// VELMORA_HOME, else $XDG_CONFIG_HOME/velmora, else $HOME/.config/velmora (raw bytes).
std::string home_dir();

// The storage setting as the debug trace shows it: "VELMORA_STORAGE=file (the file only)", …
std::string storage_setting_text();

// Reads VELMORA_STORAGE and credentials.json under `home`. An unreadable file is a load
// problem, not a failure; an unknown storage value or an OS read error is a failure.
[[nodiscard]] Result<Credentials> open_credentials(const std::string& home);

// "{path}: {load problem} — run: velmora login <gateway-url>", the path shown lossily.
std::string unreadable_credentials_message(std::string_view path, std::string_view problem);
std::string unreadable_credentials_message(const Credentials& credentials);

// The gateway's session wherever it is kept; nullopt when there is none.
[[nodiscard]] Result<std::optional<Session>> load_session(const Credentials& credentials,
                                                          const std::string& gateway);

// Keeps a new or renewed session, in memory (and in the secure store for keyring slots).
[[nodiscard]] Result<StoreOutcome> store_session(Credentials& credentials, const std::string& gateway,
                                                 const Session& session);

void set_current(Credentials& credentials, const std::string& gateway);

// Forgets the gateway; gives whether it had a slot. `current` moves to the greatest remaining key.
[[nodiscard]] Result<bool> remove_session(Credentials& credentials, const std::string& gateway);

// Forgets every gateway in key order; gives how many slots there were.
[[nodiscard]] Result<size_t> remove_all_sessions(Credentials& credentials);

// The pretty file text (no final newline).
std::string credentials_file_text(const Credentials& credentials);

// Writes credentials.json atomically (directory made 0700, temporary file 0600, flushed).
[[nodiscard]] Result<void> save_credentials(const Credentials& credentials);

// Held while it lives; releasing deletes credentials.lock.
class CredentialsLock {
 public:
  explicit CredentialsLock(std::string path) : m_path(std::move(path)) {}
  CredentialsLock(CredentialsLock&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  CredentialsLock& operator=(CredentialsLock&&) = delete;
  ~CredentialsLock();

 private:
  std::string m_path;
};

struct LockTimings {
  std::chrono::milliseconds stale_after{60'000};
  std::chrono::milliseconds give_up_after{15'000};
  std::chrono::milliseconds retry_every{100};
};

// Takes credentials.lock under `home`; nullopt when it could not be had (never reported).
std::optional<CredentialsLock> lock_credentials(const std::string& home, LockTimings timings = {});

struct LockWait {
  std::optional<CredentialsLock> lock;  // held, or none when it could not be had
  bool not_needed = false;              // `no_longer_needed` said so while waiting
};

// lock_credentials that also asks `no_longer_needed` before each wait, and stops waiting (with
// no lock) once it says true.
LockWait lock_credentials_unless(const std::string& home, const std::function<bool()>& no_longer_needed,
                                 LockTimings timings = {});

}  // namespace velmora
