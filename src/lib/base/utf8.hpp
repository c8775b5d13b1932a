#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence `bytes` starts with; 0 when it starts with an
// ill-formed one or is empty.
size_t utf8_sequence_length(std::string_view bytes);

// The number of code points in `utf8` (well-formed UTF-8): the bytes that do not continue a
// sequence.
size_t utf8_code_points(std::string_view utf8);

// The first `code_points` characters of `utf8`, counted as utf8_code_points counts them (the
// whole text when it has fewer).
std::string_view utf8_prefix(std::string_view utf8, size_t code_points);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velmora
