#include "lib/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

using namespace std::string_literals;

TEST(TerminalText, ControlCharactersBecomeEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"ESC of a screen clear", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"BEL", "ding\a", "ding\\x07"},
      {"CR overwriting the line", "https://good.example\rhttps://evil.example",
       "https://good.example\\x0dhttps://evil.example"},
      {"LF and TAB", "a\nb\tc", "a\\x0ab\\x09c"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"unit separator, the last C0", "\x1f", "\\x1f"},
      {"OSC 52 clipboard write", "\x1b]52;c;ZXZpbA==\a", "\\x1b]52;c;ZXZpbA==\\x07"},
      {"OSC 0 title", "\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI as UTF-8", "\xc2\x9b" "2J", "\\x9b2J"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\x80\\x9f"},
      {"lone C1 byte, not UTF-8", "\x9b" "2J", "\\x9b2J"},
      {"truncated sequence", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.in), c.want);
    EXPECT_TRUE(has_control_character(c.in));
  }
}

TEST(TerminalText, WellFormedTextIsKeptByteForByte) {
  const std::string k_kept[] = {
      "",
      "user@example.com",
      "https://gw.example/activate?user_code=WDJB-MJHT",
      "Claude Sonnet 4.5",
      "back\\slash and \\x1b as plain text",
      "\xc2\xa0no-break space, \xc2\xa9, \xc3\xa4",  // just past the C1 range
      "\xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      "~ and space ",
  };
  for (const auto& text : k_kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shown(text), text);
    EXPECT_FALSE(has_control_character(text));
  }
}

}  // namespace
}  // namespace velmora
