#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"

namespace velmora::fuzz {

// Stops the run the way a sanitizer would, so libFuzzer keeps the input as a crash artifact.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Equality by kind and value, doubles bit for bit (so -0.0 and 0.0 differ): what a write and a
// read back must keep.
inline bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a == b;
  }
}

inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Strips " at line N column M" from the end of `message`; false when it is not there.
inline bool strip_position(std::string_view& message) {
  const size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view tail = message.substr(at + 9);
  const size_t column = tail.find(" column ");
  if (column == std::string_view::npos) return false;
  if (!all_digits(tail.substr(0, column)) || !all_digits(tail.substr(column + 8))) return false;
  message = message.substr(0, at);
  return true;
}

// Whether `message` is one of the JSON reader's failures: a fixed description and a position.
inline bool is_reader_message(std::string_view message) {
  if (!strip_position(message)) return false;
  for (std::string_view known :
       {"number out of range", "trailing characters",
        "control character (\\u0000-\\u001F) found while parsing a string", "EOF while parsing a string",
        "invalid escape", "invalid unicode code point", "invalid UTF-8 in string", "invalid number",
        "EOF while parsing a value", "EOF while parsing an object", "EOF while parsing a list", "key must be a string",
        "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "expected value", "recursion limit exceeded"})
    if (message == known) return true;
  return false;
}

// Whether `text` is "`name`" for one of `names`.
inline bool is_quoted_name(std::string_view text, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (text.size() == name.size() + 2 && text.front() == '`' && text.back() == '`' &&
        text.substr(1, name.size()) == name)
      return true;
  return false;
}

// A number or boolean as the type-mismatch message shows it.
inline bool is_scalar_text(std::string_view s) {
  if (s == "true" || s == "false") return true;
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  return true;
}

// "invalid type: KIND[ `VALUE`], expected WHAT" with a string's content never shown.
inline bool is_type_mismatch(std::string_view message) {
  constexpr std::string_view k_head = "invalid type: ";
  if (!message.starts_with(k_head)) return false;
  message.remove_prefix(k_head.size());
  const size_t expected = message.find(", expected ");
  if (expected == std::string_view::npos) return false;
  std::string_view what = message.substr(expected + 11);
  std::string_view kind = message.substr(0, expected);
  bool what_known = false;
  for (std::string_view w : {"u64", "a string", "a number", "an object", "a map"}) what_known = what_known || what == w;
  if (!what_known) return false;
  for (std::string_view bare : {"null", "string", "map", "sequence"})
    if (kind == bare) return true;
  for (std::string_view shown : {"boolean", "integer", "floating point"}) {
    if (!kind.starts_with(shown) || kind.size() < shown.size() + 4) continue;
    std::string_view value = kind.substr(shown.size());
    if (value.substr(0, 2) != " `" || value.back() != '`') continue;
    if (is_scalar_text(value.substr(2, value.size() - 3))) return true;
  }
  return false;
}

// Whether `message` is one the record rules give for a table with `names`: none of them can
// carry a string member's content.
inline bool is_record_message(std::string_view message, std::initializer_list<std::string_view> names) {
  if (is_type_mismatch(message)) return true;
  if (message.starts_with("missing field ")) return is_quoted_name(message.substr(14), names);
  if (message.starts_with("duplicate field ")) {
    std::string_view rest = message.substr(16);
    return strip_position(rest) && is_quoted_name(rest, names);
  }
  if (message.starts_with("invalid length ")) {
    std::string_view rest = message.substr(15);
    const size_t comma = rest.find(", expected ");
    if (comma == std::string_view::npos || !all_digits(rest.substr(0, comma))) return false;
    rest.remove_prefix(comma + 11);
    if (rest == "fewer elements in array") return true;
    return rest.ends_with(" elements in array") && all_digits(rest.substr(0, rest.size() - 18));
  }
  constexpr std::string_view k_not_duration = " is not a duration in seconds";
  if (message.ends_with(k_not_duration)) {
    std::string_view number = message.substr(0, message.size() - k_not_duration.size());
    if (!number.starts_with('-')) return false;
    number.remove_prefix(1);
    const size_t dot = number.find('.');
    if (dot == std::string_view::npos) return all_digits(number);
    return all_digits(number.substr(0, dot)) && all_digits(number.substr(dot + 1));
  }
  return false;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velmora::fuzz
