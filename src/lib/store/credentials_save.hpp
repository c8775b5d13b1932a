#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/os/fs.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/session.hpp"

namespace velmora {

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
  friend void keep_renewal(PreparedSave& prepared, std::string_view gateway, const Session& session,
                           std::string_view renewed_from, bool keyring_pending);
  friend Result<void> commit_prepared(PreparedSave& prepared, std::string_view content);
  PreparedSave(std::unique_ptr<PendingFile> file, std::string path);
  std::unique_ptr<PendingFile> m_file;
  std::string m_path;  // credentials.json
  // m_file holds the renewal (keep_renewal) until the save is in place, not the save itself.
  bool m_holds_renewal = false;
};

// The first thing a renewal does once its answer is in: keeps `session` in the prepared
// temporary file, written in one call and flushed, as a credentials text holding only its slot
// (a file slot, marked keyring_pending when it belongs in the secure store) with the member
// "renewed_from": the refresh token of the stored session it renews. The next run that takes the
// lock finds it there if this one ends before its save, and takes it exactly when the stored
// session is still that one (adopt_unsaved_renewals). The save that follows writes a file of its own
// and removes this one once it is in place. A failed write is traced; the save still follows.
void keep_renewal(PreparedSave& prepared, std::string_view gateway, const Session& session,
                  std::string_view renewed_from, bool keyring_pending);

// Fails with "{}: {}" (directory path or credentials path, system error) when the file could not
// be saved now: the directory cannot be made, the temporary file not created, no disk space, or
// a file-size limit below that space (EFBIG).
[[nodiscard]] Result<PreparedSave> prepare_save(const std::string& credentials_path);
[[nodiscard]] Result<PreparedSave> prepare_save(const Credentials& credentials);

// Creates and removes the temporary file that a save of `credentials_path` writes first, with the
// room it reserves, in a directory that exists: fails as the save would where it could not start.
[[nodiscard]] Result<void> check_save_start(const std::string& credentials_path);

// Writes credentials.json atomically (directory made 0700, temporary file 0600, flushed). A file
// that was there unreadable is first kept as "credentials.json.unreadable-{unix time}", with a
// warning that names it. A prepared save that fails keeps its whole content in its temporary
// file, for the next run that takes the lock; a plain one removes it.
[[nodiscard]] Result<void> save_credentials(const Credentials& credentials);
[[nodiscard]] Result<void> save_credentials(const Credentials& credentials, PreparedSave prepared);

// Once `credentials` is saved: deletes the secure-store entries it records for deletion, where
// the store answers, and saves it again without the records of those deleted (a failure of that
// save is traced: the records stay, for a later run). Nothing when none are recorded.
PendingLeft delete_pending_entries(Credentials& credentials);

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
  // The text records secure-store entries to delete, for the full reader after the save.
  bool has_pending_deletions() const { return m_pending_deletions; }

  // What save_credentials writes for these credentials once store_session has put `session` in
  // the gateway's slot; the text read takes the new slot in place of the old.
  [[nodiscard]] Result<void> save(const Session& session, PreparedSave prepared);

 private:
  SlotRewrite() = default;

  std::string m_path;
  std::string m_text;
  size_t m_slot_begin = 0;  // the slot's object in m_text, braces included
  size_t m_slot_end = 0;
  Session m_session;
  bool m_pending_deletions = false;
};

}  // namespace velmora
