/*
 * Checks, repairs, counts and cuts UTF-8 text held as bytes. Checking and repairing both step
 * through the input with the same sequence reader, so they agree on what is ill-formed. Counting
 * and cutting only look for continuation bytes (10xxxxxx) and do not validate.
 */
#include "lib/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmora {

namespace {

// The UTF-8 sequence at the start of `s`: its length and whether it is well-formed. An
// ill-formed one is its maximal ill-formed prefix, which one U+FFFD replaces (WHATWG and
// Unicode practice).
struct Utf8Sequence {
  size_t length;
  bool valid;
};

// `s` must not be empty, as byte 0 is read at once. The length is at least 1 even for an
// ill-formed sequence, so loops that drop it always advance.
Utf8Sequence utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  size_t n;
  // Bounds for the second byte only: E0 and F0 raise the lower one against overlong forms, ED
  // lowers the upper one against surrogates, and F4 lowers it to end at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t i = 1;
  for (; i < n && i < s.size(); ++i) {
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b(i) < l || b(i) > h) break;
  }
  // E2 82 41 stops at i = 2 with n = 3: two ill-formed bytes, and 41 is then read afresh.
  return {i, i == n};
}

}  // namespace

size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Utf8Sequence seq = utf8_sequence(bytes);
  return seq.valid ? seq.length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Text is nearly all ASCII: skip it 16 bytes at a time.
    while (bytes.size() >= 16) {
      uint64_t a, b;
      std::memcpy(&a, bytes.data(), 8);
      std::memcpy(&b, bytes.data() + 8, 8);
      if (((a | b) & 0x8080808080808080) != 0) break;
      bytes.remove_prefix(16);
    }
    if (bytes.empty()) break;
    auto seq = utf8_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto seq = utf8_sequence(bytes);
    if (seq.valid)
      out.append(bytes.substr(0, seq.length));
    else
      out += "\xEF\xBF\xBD";
    bytes.remove_prefix(seq.length);
  }
  return out;
}

size_t utf8_code_points(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view utf8, size_t code_points) {
  size_t end = 0;
  for (size_t count = 0; end < utf8.size() && count < code_points; ++count) {
    ++end;
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
  }
  return utf8.substr(0, end);
}

}  // namespace velmora
