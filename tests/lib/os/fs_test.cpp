#include "lib/os/fs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/runner.hpp"

namespace velmora {
namespace {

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
