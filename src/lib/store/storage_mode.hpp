#pragma once

#include <string>

#include "lib/base/error.hpp"

namespace velmora {

// Where VELMORA_STORAGE says new sessions go.
enum class StorageMode { unset, keyring, file };

// The mode VELMORA_STORAGE names: unset when it is not set, empty or not UTF-8; fails with
// "VELMORA_STORAGE={}: expected keyring or file" for any other value.
[[nodiscard]] Result<StorageMode> storage_mode_from_env();

// The storage setting as the debug trace shows it: "VELMORA_STORAGE=file (the file only)", …
std::string storage_setting_text();

}  // namespace velmora
