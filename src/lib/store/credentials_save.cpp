#include "lib/store/credentials_save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/own_file.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/saved_form.hpp"
#include "lib/store/slot.hpp"
#include "lib/store/storage_mode.hpp"
#include "lib/store/store_files.hpp"

namespace velmora {

namespace {

// Room for the sessions a save may add or grow beyond the current file's size.
constexpr size_t k_save_margin = size_t{64} * 1024;
// Room for a renewed slot that is longer than the one it replaces, in the rewrite's own text.
constexpr size_t k_slot_room = size_t{16} * 1024;

Result<void> make_private_dir(const std::string& dir) {
  if (dir.empty()) return {};
  auto made = create_directories(dir);
  if (!made) return made;
  // Only the directory itself: its parents may be shared with others.
  if (::chmod(dir.c_str(), 0700) != 0) return failure(os_error_text(dir, errno));
  return {};
}

// Keeps the unreadable file that a save is about to replace, under a name of its own.
Result<void> keep_unreadable(const Credentials& credentials) {
  struct stat st {};
  if (::lstat(credentials.path.c_str(), &st) != 0) return {};  // gone meanwhile: nothing to keep
  const uint64_t now = now_secs();
  std::string aside;
  for (int n = 0;; ++n) {
    aside = n == 0 ? fmt::format("{}.unreadable-{}", credentials.path, now)
                   : fmt::format("{}.unreadable-{}.{}", credentials.path, now, n);
    // A second name for the same bytes: the rename of the new file then replaces only the
    // first, and nothing that is already there is overwritten.
    if (::link(credentials.path.c_str(), aside.c_str()) == 0) break;
    if (errno != EEXIST || n >= 100) return failure(os_error_text(aside, errno));
  }
  // Only the kept file itself: through a symbolic link chmod would change whatever it names.
  if (S_ISREG(st.st_mode)) ::chmod(aside.c_str(), 0600);
  // For the person at the terminal; programs that read standard error see what they always saw.
  if (stderr_is_terminal())
    print_err(velmora_line(
        fmt::format("{} could not be read; it is kept as {}", lossy_utf8(credentials.path), lossy_utf8(aside))));
  return {};
}

}  // namespace

PreparedSave::PreparedSave(std::unique_ptr<PendingFile> file, std::string path)
    : m_file(std::move(file)), m_path(std::move(path)) {}

PreparedSave::~PreparedSave() = default;

namespace {

// The room a save of the file at `credentials_path` may need: its size now and a margin for
// sessions added or grown.
size_t save_room(const std::string& credentials_path) {
  struct stat st {};
  size_t room = k_save_margin;
  if (::stat(credentials_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) room += static_cast<size_t>(st.st_size);
  return room;
}

// The temporary file of a save of credentials.json, private to its owner, with `reserve` bytes of
// the disk.
Result<PendingFile> create_save_file(const std::string& credentials_path, size_t reserve,
                                     TmpName name = TmpName::by_pid) {
  return PendingFile::create(credentials_path, "credentials", 0600, Private::yes, reserve, credentials_path, name);
}

}  // namespace

void keep_renewal(PreparedSave& prepared, std::string_view gateway, const Session& session,
                  std::string_view renewed_from, bool keyring_pending) {
  if (!prepared.m_file) return;
  const std::string text = renewal_file_text(gateway, session, renewed_from, keyring_pending);
  if (auto kept = prepared.m_file->keep(text); !kept) {
    prepared.m_file.reset();
    trace("renewal: the renewed session could not be kept before its save: {}", kept.error().message);
    return;
  }
  prepared.m_holds_renewal = true;
}

// Writes `content` as credentials.json with `prepared`: into its temporary file, or, when that
// holds the renewal, into a file of its own, after which the renewal's goes. A save that fails
// leaves the whole content in a temporary file for the next run (the renewal's, or its own).
Result<void> commit_prepared(PreparedSave& prepared, std::string_view content) {
  if (prepared.m_file && !prepared.m_holds_renewal)
    return prepared.m_file->commit(content, Durable::yes, OnFailure::keep);
  const std::string& path = prepared.m_path;
  const bool renewal_kept = prepared.m_holds_renewal;
  auto file = VELMORA_TRY(create_save_file(path, 0, renewal_kept ? TmpName::random : TmpName::by_pid));
  auto committed = file.commit(content, Durable::yes, renewal_kept ? OnFailure::discard : OnFailure::keep);
  if (committed && renewal_kept) prepared.m_file->remove();
  return committed;
}

namespace {

// Whether the room a save may need is checked against the file-size limit too.
enum class SizeLimit { check, ignore };

Result<std::unique_ptr<PendingFile>> open_save(const std::string& credentials_path, SizeLimit size_limit) {
  VELMORA_TRY(make_private_dir(parent_path(credentials_path)));
  const size_t reserve = save_room(credentials_path);
  // A reserve does not count against the file-size limit; only the write does, after the
  // answer it keeps was asked for.
  if (size_limit == SizeLimit::check && !within_file_size_limit(reserve))
    return failure(os_error_text(credentials_path, EFBIG));
  auto file = VELMORA_TRY(create_save_file(credentials_path, reserve));
  return std::make_unique<PendingFile>(std::move(file));
}

}  // namespace

Result<PreparedSave> prepare_save(const std::string& credentials_path) {
  auto file = VELMORA_TRY(open_save(credentials_path, SizeLimit::check));
  return PreparedSave(std::move(file), credentials_path);
}

Result<PreparedSave> prepare_save(const Credentials& credentials) { return prepare_save(credentials.path); }

Result<void> check_save_start(const std::string& credentials_path) {
  VELMORA_TRY(create_save_file(credentials_path, save_room(credentials_path)));
  return {};
}

namespace {

Result<void> keep_unreadable_first(const Credentials& credentials) {
  if (credentials.unreadable_on_disk) return keep_unreadable(credentials);
  return {};
}

}  // namespace

Result<void> save_credentials(const Credentials& credentials, PreparedSave prepared) {
  if (auto kept = keep_unreadable_first(credentials); !kept) return kept;
  // What a prepared save keeps may exist nowhere else (a rotated refresh token): a save that
  // fails leaves it whole in a temporary file, for the next run that takes the lock. Durable:
  // without the flushes a crash soon after a save can leave an empty or partial file and lose
  // every session with its refresh token.
  return commit_prepared(prepared, credentials_file_text(credentials));
}

Result<void> save_credentials(const Credentials& credentials) {
  // Nothing waits on this save, so only its write meets the file-size limit.
  auto file = VELMORA_TRY(open_save(credentials.path, SizeLimit::ignore));
  if (auto kept = keep_unreadable_first(credentials); !kept) return kept;
  return file->commit(credentials_file_text(credentials), Durable::yes, OnFailure::discard);
}

PendingLeft delete_pending_entries(Credentials& credentials) {
  if (credentials.pending_deletions.empty()) return {};
  PendingLeft left = process_pending_deletions(credentials);
  if (left.changed) {
    if (auto saved = save_credentials(credentials); !saved)
      trace("pending deletions: the file could not be saved: {}", saved.error().message);
  }
  return left;
}

Result<void> save_renewed_session(Credentials& credentials, const std::string& gateway, const Session& session,
                                  PreparedSave prepared) {
  auto stored = VELMORA_TRY(store_session(credentials, gateway, session, StoreFor::renewal));
  auto saved = save_credentials(credentials, std::move(prepared));
  if (saved && stored.kind == StoreKind::fallback)
    print_err(
        velmora_line(fmt::format("the OS secure store could not take the renewed session ({}); it is kept in "
                                 "{}, readable only by you, until a later renewal puts it back",
                                 stored.fallback_reason, lossy_utf8(credentials.path))));
  return saved;
}

std::optional<SlotRewrite> SlotRewrite::open(const std::string& home, std::string_view gateway) {
  if (!storage_mode_from_env()) return std::nullopt;
  SlotRewrite rewrite;
  rewrite.m_path = credentials_file_in(home);
  // Files that are not the user's own are open_credentials' to refuse.
  if (!check_own_path(home)) return std::nullopt;
  // One read into the process's own copy, and one pass over it: a text in the saved form is
  // ASCII, so the pass that finds it so stands for the check for UTF-8 as well.
  auto text = read_file_bytes(rewrite.m_path, k_max_text_file, check_own, k_slot_room);
  if (!text || !*text) return std::nullopt;
  rewrite.m_text = std::move(**text);
  const std::string_view all(rewrite.m_text);
  const auto found = saved_form_slot(all, gateway);
  if (!found || !found->entry || found->entry->kind != SlotKind::file) return std::nullopt;
  // A session waiting to go back to the secure store is stored by store_session, which tries.
  if (found->fields.keyring_pending) return std::nullopt;
  rewrite.m_session = session_of(found->fields);
  rewrite.m_pending_deletions = found->pending_deletions;
  rewrite.m_slot_begin = static_cast<size_t>(found->entry->object.data() - all.data());
  rewrite.m_slot_end = rewrite.m_slot_begin + found->entry->object.size();
  if (trace_enabled()) {
    trace("storage: {}; sessions listed in {}", storage_setting_text(), lossy_utf8(rewrite.m_path));
    trace("slot for {}: in the file", gateway);
  }
  return rewrite;
}

Result<void> SlotRewrite::save(const Session& session, PreparedSave prepared) {
  // The slot is replaced in the text itself, which has room for it: the save writes that text
  // in one call, without a second copy of a large file.
  const std::string slot = file_slot_text(session);
  m_text.replace(m_slot_begin, m_slot_end - m_slot_begin, slot);
  m_slot_end = m_slot_begin + slot.size();
  return commit_prepared(prepared, m_text);
}

}  // namespace velmora
