/*
 * Puts byte strings through is_valid_utf8 and real files through read_text_file, then compares
 * verdicts, contents and error texts. The reader's answer has two layers: the outer one carries an
 * error when reading fails, the inner one is empty when there is no such file. The tests therefore
 * look at the outer layer before they open the inner one. The /proc path and the error number in
 * the directory case tie the tests to Linux.
 */
#include "lib/fs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/runner.hpp"

namespace velmora {
namespace {

// ASCII goes sixteen bytes at a time: each case puts its point of interest around those steps.
TEST(FsUtf8, SameVerdictInsideAndAcrossTheAsciiSteps) {
  const std::string a15(15, 'a');
  const std::string a16(16, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The sequence across a step begins at offset 14, so its four bytes take offsets 14 to 17 and
  // the boundary at 16 splits it in half. The explicit length 2 keeps the NUL, which would
  // otherwise end the string.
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

TEST(FsReadText, WholeFilesOfAnySize) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case k_cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly 64 KiB", std::string(65536, 'b')},
      {"a few MiB", std::string(3 << 20, 'c') + "end"},
  };
  test::TempDir dir;
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "f", c.content);
    auto read = read_text_file(dir / "f");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(**read == c.content);
  }
}

TEST(FsReadText, FileWithoutASizeIsReadToItsEnd) {
  // /proc files give a size of 0 and their content only when read.
  auto read = read_text_file("/proc/self/status");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->starts_with("Name:"));
  EXPECT_TRUE((*read)->ends_with("\n"));
}

TEST(FsReadText, MissingNotUtf8AndDirectory) {
  test::TempDir dir;
  auto missing = read_text_file(dir / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // With 70000 ASCII bytes ahead of it the bad byte lies past the first 64 KiB, so checking just
  // the beginning would miss it.
  test::write_file(dir / "bad", std::string(70000, 'a') + "\xFF");
  auto bad = read_text_file(dir / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, dir / "bad" + ": stream did not contain valid UTF-8");

  auto directory = read_text_file(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, dir.path() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmora
