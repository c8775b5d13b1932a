#include "lib/text/terminal_text.hpp"

#include <cstddef>
#include <string>

#include "lib/base/escapes.hpp"

namespace velmora {

std::string shown(std::string_view text) { return escaped(text, k_shown_length); }

std::string shown_whole(std::string_view text) { return escaped(text, SIZE_MAX); }

}  // namespace velmora
