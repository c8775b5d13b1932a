#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velmora {

// The edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`, with A to Z
// and a to z counted as the same.
size_t edit_distance(std::string_view a, std::string_view b);

// The word of `known` nearest to `typed`: the first at the least edit distance, when that is at
// most 2 and small for the word's length (a third of it), so that short words need a case slip
// ("-v", "Token") and a stray "-" or "--" names nothing. nullopt when no word is that near.
std::optional<std::string_view> nearest_word(std::string_view typed, std::span<const std::string_view> known);

}  // namespace velmora
