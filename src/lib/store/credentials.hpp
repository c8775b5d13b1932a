#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/store/session.hpp"

namespace velmora {

enum class StorageMode { unset, keyring, file };

enum class SlotKind { keyring, file };

struct Slot {
  SlotKind kind = SlotKind::keyring;
  std::optional<Session> session;  // set exactly for file slots
  // A file slot whose session belongs in the secure store: a renewal could not write it there,
  // so it is kept in the file until a later store succeeds. In the file as the member
  // "keyring_pending": true, which readers that do not know it ignore.
  bool keyring_pending = false;
};

// The per-command view of credentials.json. `sessions` is ordered by the bytes of the origin.
struct Credentials {
  std::string path;     // home joined with "credentials.json"
  std::string service;  // secure-store service name
  std::optional<std::string> current;
  std::map<std::string, Slot> sessions;
  std::optional<std::string> load_problem;
  StorageMode mode = StorageMode::unset;
  // credentials.json was there but could not be read as a file of sessions: a save keeps it aside.
  bool unreadable_on_disk = false;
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

// The mode VELMORA_STORAGE names: unset when it is not set, empty or not UTF-8; fails with
// "VELMORA_STORAGE={}: expected keyring or file" for any other value.
[[nodiscard]] Result<StorageMode> storage_mode_from_env();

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

// Forgets the gateway; gives whether it had a slot. `current` moves to the greatest remaining key.
[[nodiscard]] Result<bool> remove_session(Credentials& credentials, const std::string& gateway);

// Forgets every gateway in key order; gives how many slots there were.
[[nodiscard]] Result<size_t> remove_all_sessions(Credentials& credentials);

// The pretty file text (no final newline). Linear in the number of sessions.
std::string credentials_file_text(const Credentials& credentials);

// Whether `text` is exactly what a save writes for the sessions it holds (which the quick reader
// must accept): keys in order, the writer's layout, nothing else.
bool is_saved_form(std::string_view text);

// A save made ready before the work whose result it keeps: the directory exists and is 0700,
// the temporary file is created and the disk space for the new file is reserved. Dropped
// unused, it removes its temporary file.
class PreparedSave {
 public:
  PreparedSave(PreparedSave&&) noexcept = default;
  PreparedSave& operator=(PreparedSave&&) = delete;
  ~PreparedSave();

 private:
  friend Result<PreparedSave> prepare_save(const std::string& credentials_path);
  friend Result<void> save_credentials(const Credentials& credentials, PreparedSave prepared);
  friend Result<void> save_credentials(const Credentials& credentials);
  friend class SlotRewrite;
  explicit PreparedSave(std::unique_ptr<PendingFile> file);
  std::unique_ptr<PendingFile> m_file;
};

// Fails with "{}: {}" (directory path or credentials path, system error) when the file could not
// be saved now: the directory cannot be made, the temporary file not created, no disk space.
[[nodiscard]] Result<PreparedSave> prepare_save(const std::string& credentials_path);
[[nodiscard]] Result<PreparedSave> prepare_save(const Credentials& credentials);

// Writes credentials.json atomically (directory made 0700, temporary file 0600, flushed). A file
// that was there unreadable is first kept as "credentials.json.unreadable-{unix time}", with a
// warning that names it. A prepared save that fails keeps its whole content in its temporary
// file, for the next run that takes the lock; a plain one removes it.
[[nodiscard]] Result<void> save_credentials(const Credentials& credentials);
[[nodiscard]] Result<void> save_credentials(const Credentials& credentials, PreparedSave prepared);

// Keeps a renewed session: store_session for a renewal, then save_credentials with `prepared`.
// When the secure store failed and the session is kept in the file instead, a saved file is
// followed by one warning on standard error: "velmora: the OS secure store could not take the
// renewed session ({reason}); it is kept in {path}, readable only by you, until a later renewal
// puts it back".
[[nodiscard]] Result<void> save_renewed_session(Credentials& credentials, const std::string& gateway,
                                                const Session& session, PreparedSave prepared);

// credentials.json read whole, for a change of one gateway's file slot (a renewal), when the text
// stands exactly as a save writes it: the save then writes that slot's text anew and copies the
// rest as it is, instead of building every session and writing it again. The text is the
// process's own copy, whatever happens to the file meanwhile.
class SlotRewrite {
 public:
  // nullopt when the file is not in that form, or `gateway` has no file slot there, or anything
  // else is unusual: open_credentials then reads it and reports what it finds.
  [[nodiscard]] static std::optional<SlotRewrite> open(const std::string& home, std::string_view gateway);

  const std::string& path() const { return m_path; }
  const Session& session() const { return m_session; }

  // What save_credentials writes for these credentials once store_session has put `session` in
  // the gateway's slot.
  [[nodiscard]] Result<void> save(const Session& session, PreparedSave prepared) const;

 private:
  SlotRewrite() = default;

  std::string m_path;
  std::string m_text;
  size_t m_slot_begin = 0;  // the slot's object in m_text, braces included
  size_t m_slot_end = 0;
  Session m_session;
};

// Held while it lives: credentials.lock exists, names this process ("{pid} {boot id}\n"), and this
// process holds an advisory lock on it. Releasing deletes the file.
class CredentialsLock {
 public:
  CredentialsLock(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  CredentialsLock(CredentialsLock&& other) noexcept
      : m_path(std::exchange(other.m_path, {})), m_fd(std::exchange(other.m_fd, -1)) {}
  CredentialsLock& operator=(CredentialsLock&&) = delete;
  ~CredentialsLock();

 private:
  std::string m_path;
  int m_fd = -1;
};

// Points in taking the lock where a test may stall the taker, to force other interleavings.
enum class LockStep { created, opened, locked, taking_over };

struct LockTimings {
  // A lock file that no live process holds, and that names no holder that is gone, counts as
  // left behind once it is this old (or dated ahead of the clock by more than a few seconds).
  std::chrono::milliseconds stale_after{60'000};
  // Longer than a holder may keep it: its request limit and a save, or a stale file's age.
  std::chrono::milliseconds give_up_after{75'000};
  std::chrono::milliseconds retry_every{100};
  void (*pause)(LockStep) = nullptr;
};

// Takes credentials.lock under `home`; nullopt when it could not be had. Once it is taken, what
// runs that ended before their save completed left in temporary files is taken into
// credentials.json where it is later than what is stored, and their files are removed.
std::optional<CredentialsLock> lock_credentials(const std::string& home, LockTimings timings = {});

struct LockWait {
  std::optional<CredentialsLock> lock;  // held, or none when it could not be had
  bool not_needed = false;              // `no_longer_needed` said so while waiting
  // Why there is no lock: "{lock path}: {reason}" (held too long by another run, not a
  // regular file, or the system's error). Empty when held or not needed.
  std::string problem;
  // The lock file could not be made for a reason of the file system (read-only, no
  // permission): a later write there fails in the same way.
  bool cannot_create = false;
};

// lock_credentials that also asks `no_longer_needed` before each wait, and stops waiting (with
// no lock) once it says true. Never takes the lock from a live holder; a lock file that no live
// process holds is taken over once stale, by exactly one taker.
LockWait lock_credentials_unless(const std::string& home, const std::function<bool()>& no_longer_needed,
                                 LockTimings timings = {});

// Keeps `credentials` until the process ends instead of freeing it now: with many sessions,
// freeing them one by one costs more than the whole exit, and the run's answer waits for it.
void retire(Credentials&& credentials);

// Runs `change` on a fresh read of the credentials under the lock and saves the result, so that
// no other run's change is lost. `change` gives false when there is nothing to save.
[[nodiscard]] Result<void> update_credentials(const std::string& home,
                                              const std::function<Result<bool>(Credentials&)>& change);

}  // namespace velmora
