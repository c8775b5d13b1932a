#include "lib/text/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/escapes.hpp"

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
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "2J",
       "\\x9b2J"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\x80\\x9f"},
      {"lone C1 byte, not UTF-8",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"truncated sequence", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.want);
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
    EXPECT_EQ(terminal_safe(text), text);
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
      {"word joiner and invisible operators", "\u2060\u2061\u2062\u2063\u2064", "\\u2060\\u2061\\u2062\\u2063\\u2064"},
      {"byte order mark inside", "gw\ufeff.example", "gw\\ufeff.example"},
      {"next to a control", "\x1b\u202e", "\\x1b\\u202e"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.want);
    EXPECT_EQ(terminal_safe_whole(c.in), c.want);
  }
  // Their neighbours in the same blocks print as they are (U+206A, a format character too, is
  // escaped with the rest of them below).
  EXPECT_EQ(terminal_safe("\u061b\u200a\u2010\u202f\u205f\u2070\ufefe"), "\u061b\u200a\u2010\u202f\u205f\u2070\ufefe");
  // A token may hold them: they are no control characters and cannot break a header line.
  EXPECT_FALSE(has_control_character("a\u202eb\u200bc"));
}

// Every format character (Cf), the tag block, the line and paragraph separators, the Hangul
// fillers and the variation selectors; one above U+FFFF as its surrogate pair.
TEST(TerminalText, EveryInvisibleCharacterBecomesAnEscape) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case k_cases[] = {
      {"soft hyphen", "pay\u00adpal", "pay\\u00adpal"},
      {"Arabic number sign and end of ayah", "\u0600\u0605\u06dd\u070f", "\\u0600\\u0605\\u06dd\\u070f"},
      {"Arabic pound and piastre marks, disputed end of ayah", "\u0890\u0891\u08e2", "\\u0890\\u0891\\u08e2"},
      {"Mongolian vowel separator and free variation selectors", "\u180b\u180d\u180e\u180f",
       "\\u180b\\u180d\\u180e\\u180f"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"deprecated format characters", "\u206a\u206f", "\\u206a\\u206f"},
      {"interlinear annotation", "\ufff9\ufffb", "\\ufff9\\ufffb"},
      {"Hangul fillers", "\u115f\u1160\u3164\uffa0", "\\u115f\\u1160\\u3164\\uffa0"},
      {"variation selectors", "\u2764\ufe0f \u2764\ufe00", "\u2764\\ufe0f \u2764\\ufe00"},
      {"tag characters", "gw\U000E0041\U000E007F", "gw\\udb40\\udc41\\udb40\\udc7f"},
      {"the ends of the tag block", "\U000E0000\U000E0001", "\\udb40\\udc00\\udb40\\udc01"},
      {"variation selectors supplement", "\U000E0100\U000E01EF", "\\udb40\\udd00\\udb40\\uddef"},
      {"Kaithi and Egyptian format characters", "\U000110BD\U000110CD\U00013430\U0001343F",
       "\\ud804\\udcbd\\ud804\\udccd\\ud80d\\udc30\\ud80d\\udc3f"},
      {"shorthand and musical format controls", "\U0001BCA0\U0001BCA3\U0001D173\U0001D17A",
       "\\ud82f\\udca0\\ud82f\\udca3\\ud834\\udd73\\ud834\\udd7a"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.want);
    EXPECT_EQ(terminal_safe_whole(c.in), c.want);
    EXPECT_FALSE(has_control_character(c.in));
  }
  // The characters just outside those ranges print as they are.
  const std::string kept =
      "\u00ac\u00ae\u0606\u06de\u115e\u1161\u180a\u1810\u2027\u2030\u3163\u3165\ufdff\ufe10\uff9f"
      "\uffa1\ufffc\U00013440\U0001D17B\U000E0080\U000E00FF\U000E01F0\U0001F600";
  EXPECT_EQ(terminal_safe(kept), kept);
}

TEST(TerminalText, LongTextIsCutAfterItsLimit) {
  const std::string ascii(k_terminal_safe_length, 'a');
  const std::string wide = [] {
    std::string s;
    for (size_t i = 0; i < k_terminal_safe_length; ++i) s += "\u00e9";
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
      {"20 KB line", std::string(20000, 'x'), std::string(k_terminal_safe_length, 'x') + "\u2026"},
      {"counted in characters, not bytes", wide + "\u00e9", wide + "\u2026"},
      {"an escape counts as the one character it stands for", std::string(k_terminal_safe_length - 1, 'a') + "\x1bzz",
       std::string(k_terminal_safe_length - 1, 'a') + "\\x1b\u2026"},
      {"never inside a character", std::string(k_terminal_safe_length - 1, 'a') + "\u202e\u00e9",
       std::string(k_terminal_safe_length - 1, 'a') + "\\u202e\u2026"},
      {"an escaped surrogate pair counts as two", std::string(k_terminal_safe_length - 1, 'a') + "\U000E0041",
       std::string(k_terminal_safe_length - 1, 'a') + "\u2026"},
      {"an escaped surrogate pair that fits", std::string(k_terminal_safe_length - 2, 'a') + "\U000E0041",
       std::string(k_terminal_safe_length - 2, 'a') + "\\udb40\\udc41"},
      {"a visible character above U+FFFF counts as one", std::string(k_terminal_safe_length - 1, 'a') + "\U0001F600",
       std::string(k_terminal_safe_length - 1, 'a') + "\U0001F600"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.want);
  }
  // Data that a program reads back is escaped alike and never cut.
  EXPECT_EQ(terminal_safe_whole(std::string(20000, 'x') + "\u202e"), std::string(20000, 'x') + "\\u202e");
}

}  // namespace
}  // namespace velmora
