#include "lib/os/own_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

// The user a run acts for does not change while it runs.
uint32_t this_user() {
  static const uint32_t me = ::geteuid();
  return me;
}

}  // namespace

bool is_own(uint32_t owner, uint32_t mode) { return owner == this_user() && (mode & S_IWOTH) == 0; }

Result<void> check_own(std::string_view path, uint32_t owner, uint32_t mode) {
  const uint32_t me = this_user();
  if (owner != me)
    return failure(fmt::format("{}: not used, since it belongs to another user (uid {}; this user is uid {})",
                               lossy_utf8(path), owner, me));
  if ((mode & S_IWOTH) != 0)
    return failure(
        fmt::format("{}: not used, since other users may write to it (mode {:04o})", lossy_utf8(path), mode & 07777));
  return {};
}

Result<void> check_own_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return check_own(path, st.st_uid, st.st_mode);
}

}  // namespace velmora
