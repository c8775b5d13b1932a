/*
 * Checks which files MappedFile::open accepts and that text() then gives their bytes; a refusal
 * shows as a null pointer. One mapping may live per process, so the tests share that slot and must
 * drop a mapping before opening the next. A death test covers the SIGBUS handling in a child
 * process.
 */
#include "lib/os/mapped_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/runner.hpp"

namespace velmora {
namespace {

std::string write_file(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (std::filesystem::path(dir.path()) / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(MappedFile, OneMappingAtATime) {
  test::TempDir dir;
  const std::string a = write_file(dir, "a", "first");
  const std::string b = write_file(dir, "b", "second");
  auto first = MappedFile::open(a, 1024);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(), "first");
  // The handler serves one mapping: a second one is refused while the first lives.
  EXPECT_EQ(MappedFile::open(b, 1024), nullptr);
  // Frees the single slot; with the first mapping alive, the next open would return null as the
  // one above did.
  first.reset();
  auto second = MappedFile::open(b, 1024);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text(), "second");
  EXPECT_TRUE(second->intact());
}

TEST(MappedFile, RefusesWhatIsNoNonEmptyRegularFileWithinTheLimit) {
  test::TempDir dir;
  const std::string fifo = (std::filesystem::path(dir.path()) / "fifo").string();
  // Nobody opens the FIFO for writing, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case k_cases[] = {
      {"missing", (std::filesystem::path(dir.path()) / "missing").string()},
      {"empty", write_file(dir, "empty", "")},
      {"over the limit", write_file(dir, "large", std::string(1025, 'x'))},
      {"a directory", dir.path()},
      {"a FIFO (opened without blocking)", fifo},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MappedFile::open(c.path, 1024), nullptr);
  }
  // A refusal leaves no mapping behind that would block the next one.
  auto exact = MappedFile::open(write_file(dir, "exact", std::string(1024, 'y')), 1024);
  // The limit is inclusive: 1024 bytes map under a limit of 1024, while the 1025 bytes above are
  // refused.
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->text().size(), 1024U);
}

// A SIGBUS that is not a read inside the mapping still takes the default action.
TEST(MappedFileDeathTest, ForeignSigbusIsNotSwallowed) {
  // This style runs the test anew in a fresh process, so the child creates its own directory and
  // file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::string path = write_file(dir, "a", "text");
  // Exit codes 3 (no mapping) and 0 (the signal did not kill) both fail the KilledBySignal check.
  EXPECT_EXIT(
      {
        auto mapped = MappedFile::open(path, 1024);
        if (!mapped) ::_exit(3);
        ::raise(SIGBUS);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace velmora
