/*
 * Counts the edits between two words, ignoring ASCII case, and uses the count to find the known
 * word closest to a typed one.
 */
#include "lib/base/nearest_word.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "lib/base/ascii.hpp"

namespace velmora {

size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: two back (for swaps), one back, and the one being filled.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // Turning an empty `a` into the first j bytes of `b` takes j inserts, so the table's top row is
  // 0, 1, 2 and so on.
  std::iota(last.begin(), last.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = last[j - 1] + (ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, replace});
      // "tokne" for "token" costs 1 this way; as two replacements it would cost 2.
      if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) &&
          ascii_lower(a[i - 2]) == ascii_lower(b[j - 1]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<std::string_view> nearest_word(std::string_view typed, std::span<const std::string_view> known) {
  std::optional<std::string_view> best;
  size_t best_distance = 3;
  for (std::string_view word : known) {
    const size_t d = edit_distance(typed, word);
    // The division rounds down: a 5-letter word allows 1 edit, a 2-letter word none.
    if (d < best_distance && d <= word.size() / 3) {
      best = word;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace velmora
