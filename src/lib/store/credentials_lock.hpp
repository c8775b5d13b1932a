#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/unsaved_renewals.hpp"

namespace velmora {

// Held while it lives: credentials.lock exists, names this process (its holder line: process id,
// boot id and start time), and this process holds an advisory lock on it. Releasing deletes the file.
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
// credentials.json where it renews the stored session (by its refresh token), and their files
// are removed.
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
  // With the lock: the later sessions that ended runs left and that could not be saved.
  UnsavedRenewals unsaved;
};

// lock_credentials that also asks `no_longer_needed` before each wait, and stops waiting (with
// no lock) once it says true. Never takes the lock from a live holder; a lock file that no live
// process holds is taken over once stale, by exactly one taker.
LockWait wait_for_lock(const std::string& home, const std::function<bool()>& no_longer_needed,
                       LockTimings timings = {});

// Runs `change` on a fresh read of the credentials under the lock and saves the result, so that
// no other run's change is lost. `change` gives false when there is nothing to save. Once saved,
// the entries recorded in pending_deletions are deleted where the store answers; what is left
// goes to `pending_left`.
[[nodiscard]] Result<void> update_credentials(const std::string& home,
                                              const std::function<Result<bool>(Credentials&)>& change,
                                              PendingLeft* pending_left = nullptr);

}  // namespace velmora
