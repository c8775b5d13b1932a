#include "lib/store/credentials.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/store/credentials_save.hpp"
#include "lib/store/saved_form.hpp"
#include "support/runner.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Two contents of clearly different sizes, so a half-written file cannot pass for either.
Credentials contents(const std::string& home, int which) {
  Credentials c;
  c.path = home + "/credentials.json";
  if (which == 0) {
    c.current = "https://a.example";
    c.sessions["https://a.example"] = Slot{SlotKind::keyring, std::nullopt};
  } else {
    c.current = "https://b.example";
    for (int i = 0; i < 50; ++i)
      c.sessions["https://b" + std::to_string(i) + ".example"] =
          Slot{SlotKind::file, Session{std::string(2000, 'j'), "refresh", "https://b.example/token", 1, 2}};
  }
  return c;
}

TEST(CredentialsCrash, KilledSaverAlwaysLeavesACompleteFile) {
  test::TempDir dir;
  const std::string home = dir.path();
  const Credentials both[2] = {contents(home, 0), contents(home, 1)};
  const std::string texts[2] = {credentials_file_text(both[0]), credentials_file_text(both[1])};
  ASSERT_TRUE(save_credentials(both[0]).has_value());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 8000);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int kills = 0;
  bool seen[2] = {false, false};
  std::string last = texts[0];
  for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
    // The saver starts with the content the file does not hold, so that even a slow saver (a
    // sanitizer build) that is killed after one save leaves both contents seen over the run.
    const int first = last == texts[0] ? 1 : 0;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = first;; ++i) (void)save_credentials(both[i % 2]);
    }
    // Every twentieth round waits until the saver has replaced the file, and kills it at once, so
    // the run is known to have killed a process that was really saving; the others kill at a
    // random moment.
    if (kills % 20 == 0) {
      test::poll_until([&] { return test::read_file(home + "/credentials.json") != last; }, std::chrono::seconds(2),
                       microseconds(200));
    } else {
      std::this_thread::sleep_for(microseconds(delay_us(random)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    last = test::read_file(home + "/credentials.json");
    bool complete = false;
    for (int i = 0; i < 2; ++i) {
      if (last == texts[i]) {
        complete = true;
        seen[i] = true;
      }
    }
    ASSERT_TRUE(complete) << "after kill " << kills << " the file holds " << last.size() << " bytes";
  }
  EXPECT_GE(kills, 20);
  EXPECT_TRUE(seen[0] && seen[1]);
}

}  // namespace
}  // namespace velmora
