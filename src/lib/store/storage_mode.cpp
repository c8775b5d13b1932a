#include "lib/store/storage_mode.hpp"

#include <string_view>

#include <fmt/format.h>

#include "lib/base/utf8.hpp"
#include "lib/os/home.hpp"

namespace velmora {

Result<std::optional<SlotKind>> storage_mode_from_env() {
  const char* v = nonempty_env("VELMORA_STORAGE");
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string_view value(v);
  if (value == "keyring") return SlotKind::keyring;
  if (value == "file") return SlotKind::file;
  return failure(fmt::format("VELMORA_STORAGE={}: expected keyring or file", value));
}

std::string storage_setting_text() {
  auto mode = storage_mode_from_env();
  if (!mode) return mode.error().message;
  if (*mode == SlotKind::keyring) return "VELMORA_STORAGE=keyring (the OS secure store only)";
  if (*mode == SlotKind::file) return "VELMORA_STORAGE=file (the file only)";
  return "VELMORA_STORAGE unset (the OS secure store, else the file)";
}

}  // namespace velmora
