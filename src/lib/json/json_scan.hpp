#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

namespace json_scan_detail {

inline bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Only the four bytes JSON counts as whitespace.
inline bool is_space(char c) {
  constexpr uint64_t k_space_bits = (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r');
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' && ((k_space_bits >> b) & 1) != 0;
}

// The first byte from `p` on that needs a closer look inside a string: a quote, a backslash, a
// control character or a byte of a multi-byte sequence; `end` when there is none.
inline const char* end_of_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes from 0x80 on are below the space too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0)
      return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && is_plain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first byte from `p` on that is not whitespace. A plain loop: the runs are short, and
// wider steps measured slower.
inline const char* end_of_space(const char* p, const char* end) {
  while (p != end && is_space(*p)) ++p;
  return p;
}

}  // namespace json_scan_detail

// Whether `text` is ASCII from the space on, without the quote and the backslash: a JSON string of
// it is the text between two quotes, with nothing escaped.
inline bool is_plain_json_text(std::string_view text) {
  const char* end = text.data() + text.size();
  return json_scan_detail::end_of_plain(text.data(), end) == end;
}

// A strict JSON scanner over a text, for reading the common shapes of the tool's files and of
// token claims without building a document. It accepts a subset of what the full reader
// (read_json) accepts, with the same values: every function gives false for "not sure", and the
// caller then reads the whole text with the full reader instead.
class JsonScanner {
 public:
  // Well below the full reader's limit, so that a part read again on its own stays inside it too.
  static constexpr size_t k_max_depth = 64;
  // Without an exponent a number this short is far from overflowing a double, which the full
  // reader rejects.
  static constexpr size_t k_max_number_length = 100;

  explicit JsonScanner(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

  bool at_end() const { return m_at == m_end; }
  bool at(char c) const { return m_at != m_end && *m_at == c; }

  void skip_space() { m_at = json_scan_detail::end_of_space(m_at, m_end); }

  // An object at the current byte; `on_member(key)` reads each member's value, which starts at
  // the current byte.
  template <class OnMember>
  bool object(OnMember&& on_member) {
    if (!at('{')) return false;
    ++m_at;
    skip_space();
    if (at('}')) {
      ++m_at;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      skip_space();
      if (!at(':')) return false;
      ++m_at;
      skip_space();
      if (!on_member(key)) return false;
      skip_space();
      if (at(',')) {
        ++m_at;
        skip_space();
        continue;
      }
      if (!at('}')) return false;
      ++m_at;
      return true;
    }
  }

  bool array(size_t depth) {
    ++m_at;
    skip_space();
    if (at(']')) {
      ++m_at;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      if (at(',')) {
        ++m_at;
        skip_space();
        continue;
      }
      if (!at(']')) return false;
      ++m_at;
      return true;
    }
  }

  // Any value, inside `depth` open containers.
  bool value(size_t depth) {
    if (m_at == m_end) return false;
    switch (*m_at) {
      case '{':
        if (depth >= k_max_depth) return false;
        return object([&](std::string_view) { return value(depth + 1); });
      case '[':
        if (depth >= k_max_depth) return false;
        return array(depth + 1);
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A string without escapes: its bytes are then its value.
  bool string(std::string_view& out) {
    if (!at('"')) return false;
    const char* start = ++m_at;
    bool ascii = true;
    for (;;) {
      m_at = json_scan_detail::end_of_plain(m_at, m_end);
      if (m_at == m_end) return false;
      const auto c = static_cast<unsigned char>(*m_at);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ascii = false;
      ++m_at;
    }
    out = std::string_view(start, static_cast<size_t>(m_at - start));
    ++m_at;
    return ascii || is_valid_utf8(out);
  }

  // A string of plain text (is_plain_json_text), as a writer leaves it unescaped.
  bool plain_string(std::string_view& out) {
    if (!at('"')) return false;
    const char* start = ++m_at;
    m_at = json_scan_detail::end_of_plain(m_at, m_end);
    if (!at('"')) return false;
    out = std::string_view(start, static_cast<size_t>(m_at - start));
    ++m_at;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(m_end - m_at) < word.size() || std::memcmp(m_at, word.data(), word.size()) != 0)
      return false;
    m_at += word.size();
    return true;
  }

  // JSON's number grammar without an exponent.
  bool number() {
    const char* start = m_at;
    if (at('-')) ++m_at;
    if (m_at == m_end || !is_ascii_digit(*m_at)) return false;
    if (*m_at == '0') {
      ++m_at;
    } else {
      while (m_at != m_end && is_ascii_digit(*m_at)) ++m_at;
    }
    if (at('.')) {
      ++m_at;
      if (m_at == m_end || !is_ascii_digit(*m_at)) return false;
      while (m_at != m_end && is_ascii_digit(*m_at)) ++m_at;
    }
    if (at('e') || at('E')) return false;
    return static_cast<size_t>(m_at - start) <= k_max_number_length;
  }

  // Digits only, no leading zero, at most 2^64-1: what the full reader keeps as an unsigned
  // integer.
  bool u64(uint64_t& out) {
    const char* start = m_at;
    while (m_at != m_end && is_ascii_digit(*m_at)) ++m_at;
    const std::string_view digits(start, static_cast<size_t>(m_at - start));
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return false;
    if (digits.size() == 20 && digits > "18446744073709551615") return false;
    out = 0;
    for (char d : digits) out = out * 10 + static_cast<uint64_t>(d - '0');
    return !at('.') && !at('e') && !at('E');
  }

 protected:
  const char* m_at;
  const char* m_end;
};

}  // namespace velmora
