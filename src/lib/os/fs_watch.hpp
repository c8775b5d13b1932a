#pragma once

#include <chrono>
#include <string>

namespace velmora {

// Waits until `path` no longer exists or `at_most` has passed, whichever comes first, and gives
// whether it is gone. Returns early on any doubt (the directory cannot be watched): the caller
// simply checks again.
bool wait_for_removal(const std::string& path, std::chrono::milliseconds at_most);

}  // namespace velmora
