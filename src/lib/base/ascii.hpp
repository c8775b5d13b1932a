#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// ASCII classes and case, the same in every locale: URLs, JSON, host names and option names
// are defined over ASCII, and <cctype> would follow the locale. The tests take an int so that
// a parser's end-of-input value (-1) and bytes of either signedness are simply not members.

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `c` with A to Z in lower case; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the hex digit `c` (is_ascii_hex(c)): 0 to 15.
constexpr int ascii_hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

// Whether `a` and `b` are equal with A to Z and a to z counted as the same.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// a + b, or the largest value when the sum would not fit (times that must not wrap round).
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace velmora
