// Files in the tool's home that are not what they should be: a FIFO, an oversized file, a
// temporary file left by someone else. Each fails at once or is replaced safely.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/os/fs.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/saved_form.hpp"
#include "support/fake_gateway.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::RunResult;
using test::TempDir;

double cpu_seconds_of_children() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(OddFiles, FifoCredentialsFailsAtOnceForEveryCommand) {
  TempDir home;
  std::filesystem::create_directories(test::velmora_home(home));
  const std::string path = test::credentials_path(home);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> k_commands = {
      {"token"}, {"otel-headers"}, {"status"}, {"logout", "--all"}, {"login", "http://127.0.0.1:9", "--no-browser"}};
  for (const auto& args : k_commands) {
    SCOPED_TRACE(args[0]);
    auto options = test::file_store_run(home);
    options.timeout_seconds = 10;
    auto start = std::chrono::steady_clock::now();
    RunResult r = test::run_velmora(args, options);
    // A blocking open would wait for a writer for ever; this bound only tells that apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(path + ": not a regular file"), std::string::npos) << r.out << r.err;
  }
}

TEST(OddFiles, OversizedCredentialsIsRefusedUnread) {
  TempDir home;
  std::filesystem::create_directories(test::velmora_home(home));
  const std::string path = test::credentials_path(home);
  {
    // Sparse: it costs the disk nothing.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(k_max_text_file) + 1), 0);
    ::close(fd);
  }
  for (const char* command : {"token", "status"}) {
    SCOPED_TRACE(command);
    auto start = std::chrono::steady_clock::now();
    RunResult r = test::run_velmora({command}, test::file_store_run(home));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(path + ": larger than the 256 MiB limit"), std::string::npos) << r.out << r.err;
  }
}

// A lock that cannot be taken (here a directory with files in it in its place, which is not
// removed) costs a due run no CPU: it does not spin, and it sends nothing without the lock.
TEST(OddFiles, UntakeableLockIsNoBusyWaitAndNoRefresh) {
  test::FakeGateway gw;
  TempDir home;
  test::seed_due(home, gw);
  const std::string lock = test::velmora_home(home) + "/credentials.lock";
  std::filesystem::create_directories(lock + "/inside");
  const double before = cpu_seconds_of_children();
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_LT(cpu_seconds_of_children() - before, 2.0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "jwt-0\n");
  EXPECT_EQ(r.err, fmt::format("velmora: could not renew the session ({0}: a directory, and it could not be removed "
                               "({0}: Directory not empty (os error 39))); using the current token\n",
                               lock));
  EXPECT_TRUE(gw.requests_to("/token").empty());
}

// What another process left at the temporary file's name lends the saved file nothing: not its
// permissions, not a link's target.
TEST(OddFiles, LeftoverTemporaryFileCannotWidenOrRedirectTheSave) {
  struct Case {
    const char* name;
    bool as_link;
  };
  for (const Case c : {Case{"0644 file", false}, Case{"link elsewhere", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string home = dir / "home";
    std::filesystem::create_directories(home);
    const std::string tmp = home + fmt::format("/.credentials.{}.tmp", ::getpid());
    const std::string elsewhere = dir / "elsewhere";
    test::write_file(elsewhere, "untouched");
    if (c.as_link) {
      std::filesystem::create_symlink(elsewhere, tmp);
    } else {
      test::write_file(tmp, "left");
      ::chmod(tmp.c_str(), 0644);
    }
    ::umask(022);
    Credentials creds;
    creds.path = home + "/credentials.json";
    creds.sessions["https://a.example"] = Slot{SlotKind::file, Session{"jwt", "rt", "https://a.example/t", 1, 2}};
    ASSERT_TRUE(save_credentials(creds).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(creds.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(creds.path), credentials_file_text(creds));
    EXPECT_EQ(test::read_file(elsewhere), "untouched");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  }
}

// An unreadable credentials.json that is a symbolic link is kept aside as the link itself: the
// file it names, outside the home, keeps its bytes and its mode.
TEST(OddFiles, UnreadableLinkIsKeptWithoutTouchingItsTarget) {
  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  const std::string target = dir / "elsewhere.json";
  test::write_file(target, "not json");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, home + "/credentials.json");
  test::ScopedEnv env;
  env.set("VELMORA_STORAGE", "file");

  auto creds = open_credentials(home);
  ASSERT_TRUE(creds.has_value()) << creds.error().message;
  ASSERT_TRUE(creds->unreadable_on_disk);
  ASSERT_TRUE(store_session(*creds, "https://a.example", Session{"jwt", "rt", "https://a.example/t", 1, 2}));
  ASSERT_TRUE(save_credentials(*creds).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::read_file(target), "not json");
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    if (!e.path().filename().string().starts_with("credentials.json.unreadable-")) continue;
    ++kept;
    EXPECT_TRUE(e.is_symlink());
    EXPECT_EQ(std::filesystem::read_symlink(e.path()), target);
  }
  EXPECT_EQ(kept, 1u);
}

// A prepared save that is never used takes its temporary file with it.
TEST(OddFiles, UnusedPreparedSaveLeavesNothing) {
  TempDir dir;
  Credentials creds;
  creds.path = dir / "credentials.json";
  {
    auto prepared = prepare_save(creds);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace velmora
