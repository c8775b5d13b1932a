#include "lib/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

std::string os_error_description(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string os_error_text(std::string_view path, int err) {
  return fmt::format("{}: {}", lossy_utf8(path), os_error_description(err));
}

namespace {

// The UTF-8 sequence at the start of `s`: its length and whether it is well-formed. An
// ill-formed one is its maximal ill-formed prefix, which one U+FFFD replaces (WHATWG and
// Unicode practice).
struct Utf8Sequence {
  size_t length;
  bool valid;
};

Utf8Sequence utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t i = 1;
  for (; i < n && i < s.size(); ++i) {
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b(i) < l || b(i) > h) break;
  }
  return {i, i == n};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Text is nearly all ASCII: skip it 16 bytes at a time.
    while (bytes.size() >= 16) {
      uint64_t a, b;
      std::memcpy(&a, bytes.data(), 8);
      std::memcpy(&b, bytes.data() + 8, 8);
      if (((a | b) & 0x8080808080808080) != 0) break;
      bytes.remove_prefix(16);
    }
    if (bytes.empty()) break;
    auto seq = utf8_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto seq = utf8_sequence(bytes);
    if (seq.valid)
      out.append(bytes.substr(0, seq.length));
    else
      out += "\xEF\xBF\xBD";
    bytes.remove_prefix(seq.length);
  }
  return out;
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

Result<std::optional<std::string>> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failure(os_error_text(path, errno));
  }
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(st.st_size + 1);
  }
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
  }
  ::close(fd);
  if (!is_valid_utf8(data))
    return failure(fmt::format("{}: stream did not contain valid UTF-8", lossy_utf8(path)));
  return std::optional<std::string>{std::move(data)};
}

Result<void> replace_file(const std::string& target, const std::string& tmp_path,
                          std::string_view content, mode_t mode, std::string_view shown_path,
                          Durable durable) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(os_error_text(shown_path, errno));
  auto fail = [&](int err) {
    ::close(fd);
    return failure(os_error_text(shown_path, err));
  };
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Without the flush a crash soon after the rename can leave an empty file in place of the
  // old one.
  if (durable == Durable::yes && ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return failure(os_error_text(shown_path, errno));
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) return failure(os_error_text(shown_path, errno));
  if (durable == Durable::yes) {
    std::string parent = parent_path(target);
    const char* dir = parent.empty() ? "." : parent.c_str();
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // the rename is done; a failed directory flush changes nothing now
      ::close(dfd);
    }
  }
  return {};
}

namespace {

// 0, or the errno of the first directory that could not be made (its path in `failed`), as
// mkdir would give it: EEXIST for a file in the directory's place, ENOTDIR below one.
int make_directories(const std::string& dir, std::string& failed) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = dir;
    return EEXIST;
  }
  std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) {
    if (int err = make_directories(parent, failed); err != 0) {
      if (err == EEXIST && failed == parent) {
        failed = dir;
        return ENOTDIR;
      }
      return err;
    }
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    failed = dir;
    return errno;
  }
  return 0;
}

}  // namespace

Result<void> create_directories(const std::string& dir, std::optional<std::string_view> shown_path) {
  if (dir.empty()) return {};
  std::string failed;
  if (int err = make_directories(dir, failed); err != 0)
    return failure(os_error_text(shown_path ? *shown_path : std::string_view(failed), err));
  return {};
}

}  // namespace velmora
