#include "lib/os/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.hpp"

namespace velmora {

std::string os_error_description(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(std::string_view path, int err) {
  return fmt::format("{}: {}", lossy_utf8(path), os_error_description(err));
}

std::string join_path(std::string_view dir, std::string_view name) {
  bool slash = !dir.empty() && dir.back() != '/';
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir.data(), dir.size());
  if (slash) out.push_back('/');
  out.append(name.data(), name.size());
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::optional<std::string>> read_file_bytes(const std::string& path, size_t limit, FileCheck check,
                                                   size_t spare) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failure(os_error_text(path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failure(os_error_text(path, err));
  }
  // A directory fails below with the system's own text, at its first read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failure(fmt::format("{}: not a regular file", lossy_utf8(path)));
  }
  if (check) {
    if (auto checked = check(path, st.st_uid, st.st_mode); !checked) {
      ::close(fd);
      return std::unexpected(checked.error());
    }
  }
  const auto too_large = [&] {
    ::close(fd);
    return failure(fmt::format("{}: larger than the {} MiB limit", lossy_utf8(path), limit >> 20));
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size) + 1 + spare);
  // Straight into the string's own space: through a buffer a large file is copied once more.
  for (;;) {
    if (data.size() == data.capacity()) data.reserve(data.size() + 65536);
    const size_t had = data.size();
    ssize_t n = 0;
    int err = 0;
    data.resize_and_overwrite(data.capacity(), [&](char* p, size_t room) {
      do n = ::read(fd, p + had, room - had);
      while (n < 0 && errno == EINTR);
      if (n < 0) err = errno;
      return n > 0 ? had + static_cast<size_t>(n) : had;
    });
    if (n < 0) {
      ::close(fd);
      return failure(os_error_text(path, err));
    }
    if (n == 0) break;
    // A file that grows while it is read (or reports no size, as /proc does) is held to the
    // limit too.
    if (data.size() > limit) return too_large();
  }
  ::close(fd);
  return std::optional<std::string>{std::move(data)};
}

Result<std::optional<std::string>> read_text_file(const std::string& path, size_t limit, FileCheck check) {
  auto data = read_file_bytes(path, limit, check);
  if (data && *data && !is_valid_utf8(**data))
    return failure(fmt::format("{}: stream did not contain valid UTF-8", lossy_utf8(path)));
  return data;
}

namespace {

std::string random_suffix() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    r = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20);
  }
  return fmt::format("{:016x}", r);
}

int open_fresh(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Reserves `size` bytes for `fd` where fallocate is not supported (ext2, ext3 without extents,
// older NFS): zeros written and flushed, so that the blocks are the file's before anything
// depends on them; the content is written over them from the start. 0, or the errno.
int reserve_by_writing(int fd, size_t size) {
  // Zeros count against the file-size limit, as a reserve made by fallocate does not: past it,
  // the content's own write meets the limit instead.
  if (!within_file_size_limit(size)) return 0;
  static const char zeros[16384] = {};
  for (size_t left = size; left > 0;) {
    ssize_t n = ::write(fd, zeros, std::min(left, sizeof zeros));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return errno;
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
  return 0;
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::string& target, std::string_view stem, mode_t mode, Private secret,
                                        size_t reserve, std::string shown_path, TmpName name) {
  const std::string dir = parent_path(target);
  auto random_name = [&] { return join_path(dir, fmt::format(".{}.{}.{}.tmp", stem, ::getpid(), random_suffix())); };
  std::string tmp =
      name == TmpName::random ? random_name() : join_path(dir, fmt::format(".{}.{}.tmp", stem, ::getpid()));
  // Created fresh, never opened through what another process left: a file or link of that
  // name could otherwise lend the new file its permissions or redirect the write.
  int fd = open_fresh(tmp, mode);
  // A leftover of a run with the same process id goes; a name that comes back, or a chance
  // meeting of random names, gives way to a random name.
  if (fd < 0 && errno == EEXIST && name == TmpName::by_pid) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failure(os_error_text(shown_path, errno));
    fd = open_fresh(tmp, mode);
  }
  for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 8; ++attempt) {
    tmp = random_name();
    fd = open_fresh(tmp, mode);
  }
  if (fd < 0) return failure(os_error_text(shown_path, errno));
  PendingFile file(target, std::move(tmp), std::move(shown_path), fd, mode, secret);
  if (secret == Private::yes && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    return failure(os_error_text(file.m_shown, err));
  }
  // Space for the new text is taken now, so that a full disk shows before anything that
  // depends on the save is done. Size stays 0 until the write.
  if (reserve > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(reserve)) != 0) {
    int err = errno;
    // Without fallocate the room is taken by writing it: accepting the file system's "not
    // supported" as reserved would send a refresh whose answer then cannot be saved.
    if (err == EOPNOTSUPP || err == ENOSYS) err = reserve_by_writing(fd, reserve);
    if (err != 0) return failure(os_error_text(file.m_shown, err));
  }
  file.m_reserve = reserve;
  return file;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_tmp(std::exchange(other.m_tmp, {})),
      m_shown(std::move(other.m_shown)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_mode(other.m_mode),
      m_secret(other.m_secret),
      m_kept(other.m_kept),
      m_reserve(other.m_reserve) {}

PendingFile::~PendingFile() {
  if (!m_kept) {
    discard();
  } else if (m_fd >= 0) {
    ::close(m_fd);  // kept for the next run: only the descriptor goes
  }
}

void PendingFile::discard() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_tmp.empty()) ::unlink(m_tmp.c_str());
  m_tmp.clear();
}

namespace {

// Writes `content` whole: one call, unless the system writes it in parts. 0, or the errno.
int write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) return errno;
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Writes `content` into the empty file `fd`, gives back the room reserved beyond it, flushes it
// when `durable`, and closes the file. 0, or the errno of the first failure.
int write_out(int fd, std::string_view content, Durable durable) {
  int err = write_all(fd, content);
  const size_t size = content.size();
  // Also gives back what a reserve written as zeros holds beyond the content.
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) err = errno;
  // Without the flush a crash soon after the rename can leave an empty file in place of the
  // old one.
  if (err == 0 && durable == Durable::yes && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int PendingFile::write_again(std::string_view content, Durable durable) {
  // A fresh file rather than the same one again: after a failed flush the first file's pages
  // may read back whole and still never reach the disk.
  if (::unlink(m_tmp.c_str()) != 0 && errno != ENOENT) return errno;
  int fd = open_fresh(m_tmp, m_mode);
  if (fd < 0) return errno;
  if (m_secret == Private::yes && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  return write_out(fd, content, durable);
}

Result<void> PendingFile::keep(std::string_view content) {
  if (int err = write_all(m_fd, content); err != 0) {
    discard();
    return failure(os_error_text(m_shown, err));
  }
  m_kept = true;
  // From here the content is found. The room beyond it goes back for the save that follows (a
  // run that ends first leaves zeros after it, which the reader of leftovers passes over), and
  // the flush keeps it over a crash of the machine too; failing either, it is still there.
  (void)::ftruncate(m_fd, static_cast<off_t>(content.size()));
  // What fallocate reserved past the end stays the file's through a cut to the same size on
  // some file systems (tmpfs): it is given back as a hole.
  if (m_reserve > content.size())
    (void)::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(content.size()),
                      static_cast<off_t>(m_reserve - content.size()));
  (void)::fsync(m_fd);
  return {};
}

Result<void> PendingFile::commit(std::string_view content, Durable durable, OnFailure on_failure) {
  int err = write_out(std::exchange(m_fd, -1), content, durable);
  if (err != 0 && on_failure == OnFailure::keep && write_again(content, durable) == 0) err = 0;
  if (err != 0) {
    discard();
    return failure(os_error_text(m_shown, err));
  }
  if (::rename(m_tmp.c_str(), m_target.c_str()) != 0) {
    err = errno;
    // Whole and flushed: the next run can still take the content from there.
    if (on_failure == OnFailure::keep)
      m_tmp.clear();
    else
      discard();
    return failure(os_error_text(m_shown, err));
  }
  m_tmp.clear();
  if (durable == Durable::yes) {
    std::string parent = parent_path(m_target);
    const char* dir = parent.empty() ? "." : parent.c_str();
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // the rename is done; a failed directory flush changes nothing now
      ::close(dfd);
    }
  }
  return {};
}

Result<void> replace_file(const std::string& target, std::string_view stem, std::string_view content, mode_t mode,
                          Private secret, std::string_view shown_path, Durable durable) {
  auto pending = VELMORA_TRY(PendingFile::create(target, stem, mode, secret, 0, std::string(shown_path)));
  return pending.commit(content, durable);
}

namespace {

// 0, or the errno of the first directory that could not be made (its path in `failed`), as
// mkdir would give it: EEXIST for a file in the directory's place, ENOTDIR below one.
int make_directories(const std::string& dir, std::string& failed, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = dir;
    return EEXIST;
  }
  std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) {
    if (int err = make_directories(parent, failed, mode); err != 0) {
      if (err == EEXIST && failed == parent) {
        failed = dir;
        return ENOTDIR;
      }
      return err;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    failed = dir;
    return errno;
  }
  return 0;
}

}  // namespace

Result<void> create_directories(const std::string& dir, std::optional<std::string_view> shown_path, mode_t mode) {
  if (dir.empty()) return {};
  std::string failed;
  if (int err = make_directories(dir, failed, mode); err != 0)
    return failure(os_error_text(shown_path ? *shown_path : std::string_view(failed), err));
  return {};
}

bool within_file_size_limit(size_t size) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return size <= limit.rlim_cur;
}

}  // namespace velmora
