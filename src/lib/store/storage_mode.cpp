/*
 * Turns VELMORA_STORAGE into a mode, and words the same setting for the debug trace from that
 * result.
 */
#include "lib/store/storage_mode.hpp"

#include <string_view>

#include <fmt/format.h>

#include "lib/base/utf8.hpp"
#include "lib/os/home.hpp"

namespace velmora {

Result<StorageMode> storage_mode_from_env() {
  const char* v = nonempty_env("VELMORA_STORAGE");
  // A value that is not UTF-8 stops here, so the failure below, which quotes the value, holds only
  // well-formed text.
  if (!v || !is_valid_utf8(v)) return StorageMode::unset;
  std::string_view value(v);
  if (value == "keyring") return StorageMode::keyring;
  if (value == "file") return StorageMode::file;
  return failure(fmt::format("VELMORA_STORAGE={}: expected keyring or file", value));
}

std::string storage_setting_text() {
  auto mode = storage_mode_from_env();
  // A refused value is described by its own error message.
  if (!mode) return mode.error().message;
  switch (*mode) {
    case StorageMode::keyring: return "VELMORA_STORAGE=keyring (the OS secure store only)";
    case StorageMode::file: return "VELMORA_STORAGE=file (the file only)";
    case StorageMode::unset: break;
  }
  return "VELMORA_STORAGE unset (the OS secure store, else the file)";
}

}  // namespace velmora
