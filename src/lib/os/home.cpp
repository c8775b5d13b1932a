/*
 * Builds the tool's home directory path from environment variables as text alone; nothing here
 * creates the directory or checks that it exists.
 */
#include "lib/os/home.hpp"

#include <cstdlib>

#include "lib/os/fs.hpp"

namespace velmora {

std::string home_dir() {
  if (const char* v = nonempty_env("VELMORA_HOME")) return v;
  if (const char* v = nonempty_env("XDG_CONFIG_HOME")) return join_path(v, "velmora");
  const char* home = std::getenv("HOME");
  if (!home) return "./.config/velmora";
  if (!*home) return ".config/velmora";
  return join_path(join_path(home, ".config"), "velmora");
}

}  // namespace velmora
