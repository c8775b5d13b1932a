#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/store/slot.hpp"

namespace velmora {

// The kind of slot VELMORA_STORAGE asks new sessions to go to: nullopt when it is not set, empty
// or not UTF-8 (the secure store, else the file); fails with
// "VELMORA_STORAGE={}: expected keyring or file" for any other value.
[[nodiscard]] Result<std::optional<SlotKind>> storage_mode_from_env();

// The storage setting as the debug trace shows it: "VELMORA_STORAGE=file (the file only)", …
std::string storage_setting_text();

}  // namespace velmora
