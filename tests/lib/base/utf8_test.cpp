/*
 * Feeds byte strings to is_valid_utf8 and compares the verdict with the expected one, with runs of
 * 15 and 16 letters placing a bad byte or a longer sequence just before, on or after offset 16.
 */
#include "lib/base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// ASCII goes sixteen bytes at a time: each case puts its point of interest around those steps.
TEST(Utf8Validity, SameVerdictInsideAndAcrossTheAsciiSteps) {
  const std::string a15(15, 'a');
  const std::string a16(16, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // In "sequence across a step", fourteen letters put the four-byte sequence at offsets 14 to 17,
  // astride offset 16. The last case passes the length 2 because a plain literal would end at its
  // NUL.
  const Case k_cases[] = {
      {"empty", "", true},
      {"15 ASCII", a15, true},
      {"16 ASCII", a16, true},
      {"33 ASCII", a16 + a16 + "a", true},
      {"bad byte first", "\xFF" + a16 + a16, false},
      {"bad byte last of the first step", a15 + "\xFF" + a16, false},
      {"bad byte first of the second step", a16 + "\xFF" + a15, false},
      {"bad byte after two steps", a16 + a16 + "\xFF", false},
      {"sequence across a step", std::string(14, 'a') + "\xF0\x9D\x84\x9E" + a16, true},
      {"ASCII steps after a sequence", "\xC3\xBC" + a16 + a16, true},
      {"sequence cut short at the end", a16 + "\xE2\x82", false},
      {"continuation byte alone after a step", a16 + "\x80" + a16, false},
      {"overlong after a step", a16 + "\xC0\xAF", false},
      {"surrogate after a step", a16 + "\xED\xA0\x80", false},
      {"beyond U+10FFFF after a step", a16 + "\xF4\x90\x80\x80", false},
      {"DEL and NUL are ASCII", a15 + std::string("\x7F\0", 2) + a16, true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace velmora
