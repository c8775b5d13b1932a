#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"

namespace velmora {

// The system's description of `err` with its number: "No such file or directory (os error 2)".
std::string os_error_description(int err);

// "path: description (os error N)", the path shown with invalid UTF-8 replaced.
std::string os_error_text(std::string_view path, int err);

// Joins two path components with one "/" between them.
std::string join_path(std::string_view dir, std::string_view name);

// The parent directory of `path` (empty when it has none, "/" for a top-level entry).
std::string parent_path(std::string_view path);

// The largest file the tool reads whole: room for 100,000 sessions with large tokens.
inline constexpr size_t k_max_text_file = size_t{256} << 20;

// Reads a whole file. nullopt when it does not exist; any other failure is os_error_text(path).
// A file that is not UTF-8 fails with "path: stream did not contain valid UTF-8"; one that is
// not a regular file (FIFO, socket, device) fails at once with "path: not a regular file", and
// one larger than `limit` with "path: larger than the {limit} MiB limit", unread. `check`, when
// given, sees the path, owner and mode of the file opened before anything is read, and its
// failure is the result.
using FileCheck = Result<void> (*)(std::string_view path, uint32_t owner, uint32_t mode);
[[nodiscard]] Result<std::optional<std::string>> read_text_file(const std::string& path, size_t limit = k_max_text_file,
                                                                FileCheck check = nullptr);

// read_text_file without the check for UTF-8 (the same failures otherwise), for a reader that
// makes sure of its text in its own pass over it. The string has room for `spare` bytes more,
// for a caller that changes the text in place.
[[nodiscard]] Result<std::optional<std::string>> read_file_bytes(const std::string& path,
                                                                 size_t limit = k_max_text_file,
                                                                 FileCheck check = nullptr, size_t spare = 0);

enum class Durable { yes, no };

// What a commit that fails leaves: nothing, or the whole new content in the temporary file (a
// save whose content exists nowhere else, e.g. a rotated refresh token, for the next run).
enum class OnFailure { discard, keep };

// Whether the replacing file is for its owner alone: then it is made exactly 0600 whatever
// the umask.
enum class Private { yes, no };

// How a temporary file is named: `.{stem}.{pid}.tmp`, or with a random part before ".tmp" (a
// second file of the same run, beside one that must stay).
enum class TmpName { by_pid, random };

// The temporary file of one replacement, created fresh beside its target and removed again
// unless it was committed or kept.
class PendingFile {
 public:
  // Creates `dir/.{stem}.{pid}.tmp` (O_EXCL, O_NOFOLLOW, `mode` before the umask) and reserves
  // `reserve` bytes on the disk for it: with fallocate, or where the file system has none, by
  // writing that many zeros and flushing them (left in place for the content to overwrite). A
  // leftover of that name is removed first; when it comes back, or with TmpName::random, a
  // random name is used. Failures are os_error_text(`shown_path`, errno).
  [[nodiscard]] static Result<PendingFile> create(const std::string& target, std::string_view stem, mode_t mode,
                                                  Private secret, size_t reserve, std::string shown_path,
                                                  TmpName name = TmpName::by_pid);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Writes `content`, optionally flushes it, renames it over the target, and then flushes the
  // directory. Failures are os_error_text(shown path, errno) of the first failure; the temporary
  // file is removed. With OnFailure::keep a failed write, truncation, flush or close is tried once
  // more in a fresh file of the same name, and a temporary file whose rename fails stays, whole
  // (and flushed when `durable`).
  [[nodiscard]] Result<void> commit(std::string_view content, Durable durable,
                                    OnFailure on_failure = OnFailure::discard);

  // Writes `content` in one call, then cuts the file to it (giving back the rest of the reserve)
  // and flushes it, and leaves the file where it is, not renamed, for the next run to find: it
  // stays when this goes away, until remove(). The write is the one step that makes the content
  // found: a run that ends after it leaves the whole content (followed by the reserve's zeros
  // when it ends before the cut). Fails only when the write does, and then removes the file.
  [[nodiscard]] Result<void> keep(std::string_view content);
  // Removes the file now.
  void remove() { discard(); }

 private:
  PendingFile(std::string target, std::string tmp, std::string shown, int fd, mode_t mode, Private secret)
      : m_target(std::move(target)),
        m_tmp(std::move(tmp)),
        m_shown(std::move(shown)),
        m_fd(fd),
        m_mode(mode),
        m_secret(secret) {}
  void discard();
  // 0, or the errno of the first failure of writing the content into a fresh file of the same
  // name (closed either way).
  int write_again(std::string_view content, Durable durable);

  std::string m_target;
  std::string m_tmp;
  std::string m_shown;
  int m_fd = -1;
  mode_t m_mode = 0600;
  Private m_secret = Private::yes;
  bool m_kept = false;
  size_t m_reserve = 0;  // bytes reserved at creation
};

// PendingFile::create (nothing reserved) followed by commit.
[[nodiscard]] Result<void> replace_file(const std::string& target, std::string_view stem, std::string_view content,
                                        mode_t mode, Private secret, std::string_view shown_path,
                                        Durable durable = Durable::yes);

// Whether this process may write a file of `size` bytes: the file-size limit (RLIMIT_FSIZE) lets
// it. A write past the limit fails with EFBIG, or ends the run by SIGXFSZ unless that is held.
bool within_file_size_limit(size_t size);

// Creates `dir` and its missing parents with `mode` before the umask; an existing directory
// is fine. Failure: os_error_text of the directory that could not be made, or of `shown_path`
// when one is given.
[[nodiscard]] Result<void> create_directories(const std::string& dir,
                                              std::optional<std::string_view> shown_path = std::nullopt,
                                              mode_t mode = 0777);

}  // namespace velmora
