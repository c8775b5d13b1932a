#pragma once

#include <string>

#include "lib/os/fs.hpp"

namespace velmora {

// The files of the store in its home: the sessions, and the lock that every change takes.
inline constexpr const char* k_credentials_name = "credentials.json";
inline constexpr const char* k_lock_name = "credentials.lock";

inline std::string credentials_file_in(const std::string& home) { return join_path(home, k_credentials_name); }
inline std::string lock_file_in(const std::string& home) { return join_path(home, k_lock_name); }

}  // namespace velmora
