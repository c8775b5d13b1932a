#include "lib/text/terminal_text.hpp"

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


TEST(TerminalText, CharactersThatReorderOrHideTextBecomeEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"right-to-left override", "user\u202efdp.exe", "user\\u202efdp.exe"},
      {"embeddings and pop", "\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"zero-width space, non-joiner, joiner", "WDJB\u200b-\u200c\u200dMJHT", "WDJB\\u200b-\\u200c\\u200dMJHT"},
      {"word joiner and invisible operators", "\u2060\u2061\u2062\u2063\u2064",
       "\\u2060\\u2061\\u2062\\u2063\\u2064"},
      {"byte order mark inside", "gw\ufeff.example", "gw\\ufeff.example"},
      {"next to a control", "\x1b\u202e", "\\x1b\\u202e"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.in), c.want);
    EXPECT_EQ(shown_whole(c.in), c.want);
  }
  // Their neighbours in the same blocks print as they are.
  EXPECT_EQ(shown("\u061b\u200a\u2010\u202f\u205f\u206a\ufefe"), "\u061b\u200a\u2010\u202f\u205f\u206a\ufefe");
  // A token may hold them: they are no control characters and cannot break a header line.
  EXPECT_FALSE(has_control_character("a\u202eb\u200bc"));
}

TEST(TerminalText, LongTextIsCutAfterItsLimit) {
  const std::string ascii(k_shown_length, 'a');
  const std::string wide = [] {
    std::string s;
    for (size_t i = 0; i < k_shown_length; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"exactly the limit", ascii, ascii},
      {"one more", ascii + "b", ascii + "\u2026"},
      {"20 KB line", std::string(20000, 'x'), std::string(k_shown_length, 'x') + "\u2026"},
      {"counted in characters, not bytes", wide + "\u00e9", wide + "\u2026"},
      {"an escape counts as the one character it stands for", std::string(k_shown_length - 1, 'a') + "\x1bzz",
       std::string(k_shown_length - 1, 'a') + "\\x1b\u2026"},
      {"never inside a character", std::string(k_shown_length - 1, 'a') + "\u202e\u00e9",
       std::string(k_shown_length - 1, 'a') + "\\u202e\u2026"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.in), c.want);
  }
  // Data that a program reads back is escaped alike and never cut.
  EXPECT_EQ(shown_whole(std::string(20000, 'x') + "\u202e"), std::string(20000, 'x') + "\\u202e");
}

TEST(TerminalText, WithheldCutsOutEverySecretAndOnlyThem) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"a request quoted back", "bad body: grant_type=refresh_token&refresh_token=rt-1&client_id=velmora",
       "bad body: grant_type=refresh_token&refresh_token=\u2026&client_id=velmora"},
      {"every occurrence, each secret", "rt-1 jwt-1 rt-1rt-1", "\u2026 \u2026 \u2026\u2026"},
      {"text without them", "invalid_request", "invalid_request"},
      {"an escape after it stays whole", "rt-1\x1b", "\u2026\x1b"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withheld(c.in, {"rt-1", "", "jwt-1"}), c.want);
  }
}

}  // namespace
}  // namespace velmora
