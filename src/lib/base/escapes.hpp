#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The escapes that make outside text safe for a terminal, kept at the bottom so that every
// writer of a terminal or the trace uses the one rendering. terminal_safe() (lib/text/terminal_text.hpp)
// is what the rest of the code calls; the rules are written there.

// `text` with every control character, ill-formed byte and invisible character escaped, cut
// after `limit` characters with "…" (SIZE_MAX: never cut).
std::string escaped(std::string_view text, size_t limit);

// Whether `text` holds a control character or a byte that is not well-formed UTF-8: what
// escaped() writes as "\x..". The format characters it writes as "\u...." do not count.
bool has_control_character(std::string_view text);

}  // namespace velmora
