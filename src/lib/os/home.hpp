#pragma once

#include <cstdlib>
#include <string>

namespace velmora {

// The value of the environment variable `name`, or nullptr when it is unset or empty: an empty
// variable counts as unset, as it does for the shells that export them. Inline: the token path
// asks it before anything else is loaded.
inline const char* nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The tool's home directory: VELMORA_HOME, else $XDG_CONFIG_HOME/velmora, else
// $HOME/.config/velmora ("./.config/velmora" without HOME), each taken as raw bytes. An empty
// variable counts as unset.
std::string home_dir();

}  // namespace velmora
