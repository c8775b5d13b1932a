#include "lib/os/fs.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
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

// A kept file stays where it is, whole, cut to its content and private, when the pending file
// goes away, and goes only when removed; two files of one run stand side by side.
TEST(FsPendingFile, KeptFileStaysUntilRemoved) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "left");
    test::TempDir dir;
    const std::string target = dir / "credentials.json";
    auto created = PendingFile::create(target, "credentials", 0600, Private::yes, 65536, target);
    ASSERT_TRUE(created) << test::error_of(created);
    std::optional<PendingFile> kept(std::move(*created));
    ASSERT_TRUE(kept->keep("{\"sessions\": {}}"));
    const std::string tmp = dir / fmt::format(".credentials.{}.tmp", ::getpid());
    EXPECT_EQ(test::read_file(tmp), "{\"sessions\": {}}");
    // A second file of the run, beside it, replaces the target and leaves the kept one alone.
    auto second = PendingFile::create(target, "credentials", 0600, Private::yes, 0, target, TmpName::random);
    ASSERT_TRUE(second) << test::error_of(second);
    ASSERT_TRUE(second->commit("{}", Durable::yes));
    EXPECT_EQ(test::read_file(target), "{}");
    if (remove) kept->remove();
    kept.reset();
    EXPECT_EQ(std::filesystem::exists(tmp), !remove);
    if (!remove) {
      EXPECT_EQ(test::read_file(tmp), "{\"sessions\": {}}");
      EXPECT_EQ(std::filesystem::status(tmp).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(test::dir_listing(dir.path()).size(), remove ? 1u : 2u);
  }
}

}  // namespace
}  // namespace velmora
