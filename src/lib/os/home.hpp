#pragma once

#include <string>

namespace velmora {

// The tool's home directory: VELMORA_HOME, else $XDG_CONFIG_HOME/velmora, else
// $HOME/.config/velmora ("./.config/velmora" without HOME), each taken as raw bytes. An empty
// variable counts as unset.
std::string home_dir();

}  // namespace velmora
