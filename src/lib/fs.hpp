#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace velmora {

// The system's description of `err` with its number: "No such file or directory (os error 2)".
std::string os_error_description(int err);

// "path: description (os error N)", the path shown with invalid UTF-8 replaced.
std::string os_error_text(std::string_view path, int err);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Joins two path components with one "/" between them.
std::string join_path(std::string_view dir, std::string_view name);

// The parent directory of `path` (empty when it has none, "/" for a top-level entry).
std::string parent_path(std::string_view path);

// Reads a whole file. nullopt when it does not exist; any other failure is os_error_text(path).
// A file that is not UTF-8 fails with "path: stream did not contain valid UTF-8".
[[nodiscard]] Result<std::optional<std::string>> read_text_file(const std::string& path);

enum class Durable { yes, no };

// Writes `content` to `tmp_path` (created with `mode` before the umask, truncated), optionally
// flushes it to disk, renames it over `target`, and then flushes the directory. Failures are
// os_error_text(`shown_path`, errno); the temporary file is left in place on failure.
[[nodiscard]] Result<void> replace_file(const std::string& target, const std::string& tmp_path,
                                        std::string_view content, mode_t mode,
                                        std::string_view shown_path, Durable durable = Durable::yes);

// Creates `dir` and its missing parents with mode 0777 before the umask; an existing directory
// is fine. Failure: os_error_text of the directory that could not be made, or of `shown_path`
// when one is given.
[[nodiscard]] Result<void> create_directories(const std::string& dir,
                                              std::optional<std::string_view> shown_path = std::nullopt);

}  // namespace velmora
