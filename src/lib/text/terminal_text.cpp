#include "lib/text/terminal_text.hpp"

#include <cstddef>
#include <string>

#include "lib/base/escapes.hpp"

namespace velmora {

std::string terminal_safe(std::string_view text) { return escaped(text, k_terminal_safe_length); }

std::string terminal_safe_whole(std::string_view text) { return escaped(text, SIZE_MAX); }

}  // namespace velmora
