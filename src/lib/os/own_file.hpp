#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace velmora {

// The tool's home directory and credentials.json are used only when they are the user's own:
// owned by the effective user id (root included: root uses root's files, not another user's)
// and not writable by other users. Group write is allowed: with a private group per user it is
// common and harmless. Anything else may have been put there or changed by someone else, so
// nothing is read from it.

// Whether a file or directory with this owner and mode may be used. No system call but the
// user id: it serves the quick path, which already has the file's status.
bool is_own(uint32_t owner, uint32_t mode);

// Succeeds when is_own holds; otherwise fails with
// "{path}: not used, since it belongs to another user (uid {owner}; this user is uid {euid})" or
// "{path}: not used, since other users may write to it (mode {0nnn})", the path shown lossily.
[[nodiscard]] Result<void> check_own(std::string_view path, uint32_t owner, uint32_t mode);

// check_own for what `path` names now, symbolic links followed. A path that does not exist or
// cannot be looked at passes: whatever reads it next reports that in its own words.
[[nodiscard]] Result<void> check_own_path(const std::string& path);

}  // namespace velmora
