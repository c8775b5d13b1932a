#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/json.hpp"

namespace velmora {

// One change enroll made to a settings file, at `path` (member names from the top object down).
// A `made` change is an object enroll created to hold others; it goes when it is empty again.
// Otherwise `before` is the value the member had (nullopt: it was absent) and `written` the one
// enroll left (nullopt: enroll removed it); `earlier` holds what an earlier enroll wrote there,
// while a new enroll is being written, so that a run ended half way can still be undone.
struct SettingsChange {
  std::vector<std::string> path;
  bool made = false;
  std::optional<Json> before;
  std::optional<Json> written;
  std::vector<Json> earlier;
};

// What enroll did to one settings file: enough to undo it. Kept in velmora's home, one per file.
struct Receipt {
  std::string settings;  // the settings file's path
  std::string gateway;   // the gateway origin it was enrolled for
  bool created = false;  // the file did not exist before the first enroll
  std::vector<SettingsChange> changes;
};

// The name of the receipt file of the settings file `settings_path`, in velmora's home.
std::string receipt_name(const std::string& settings_path);

// That file in home_dir().
std::string receipt_path(const std::string& settings_path);

// The receipt of `settings_path`; nullopt when there is none. A receipt that cannot be read or is
// not velmora's (another owner, readable or writable by others, not its shape, or of another
// file) fails with "{receipt path}: {why}".
[[nodiscard]] Result<std::optional<Receipt>> read_receipt(const std::string& settings_path);

// Writes `receipt` atomically (flushed, 0600) over its receipt file, making the home when needed.
[[nodiscard]] Result<void> write_receipt(const Receipt& receipt);

// Removes the receipt of `settings_path`; one already gone is fine.
[[nodiscard]] Result<void> remove_receipt(const std::string& settings_path);

// Held while it lives: the advisory lock of the receipts (enrollment.lock in the home).
class ReceiptLock {
 public:
  explicit ReceiptLock(int fd) : m_fd(fd) {}
  ReceiptLock(ReceiptLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  ReceiptLock& operator=(ReceiptLock&&) = delete;
  ~ReceiptLock();

 private:
  int m_fd = -1;
};

// Takes the receipts' lock, waiting for another enroll or unenroll to finish.
[[nodiscard]] Result<ReceiptLock> lock_receipts();

// The changes that turn `before` into `after`, objects on both sides followed member by member;
// a top-level `env`, `permissions`, `hooks` or `mcpServers` that `after` adds is a `made` change
// followed by its members, any other object it adds one change.
std::vector<SettingsChange> changes_between(const Json& before, const Json& after);

// What undoing `changes` leaves of `doc`, and the key paths ("env.FOO") that were changed since
// enroll wrote them and so were kept.
struct Undone {
  Json doc;
  std::vector<std::string> kept;
};

// Every change whose member still holds what enroll wrote (or wrote earlier) goes back to its
// value before; one changed since is kept. Of an array, the elements enroll added go and the
// rest stay. Objects enroll made go once empty.
Undone undo_changes(Json doc, const std::vector<SettingsChange>& changes);

}  // namespace velmora
