// The browser that a sign-in starts gets the null device as its standard streams and nothing
// else: not the connection to the gateway that then carries the token answer, not a library's
// internal descriptors, not the trace file.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::RunResult;
using test::TempDir;

// A BROWSER that writes its process id, then becomes a program that waits, holding whatever
// descriptors it was started with (the shell's own hold on the script closes on exec).
std::string write_browser(const TempDir& dir, const std::string& pid_file) {
  const std::string program = dir / "fd-browser";
  test::write_file(program, "#!/bin/sh\necho $$ > '" + pid_file + ".part'\nmv '" + pid_file + ".part' '" + pid_file +
                                "'\nexec sleep 60\n");
  EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
  return program;
}

std::string read_link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("(").append(ec.message()).append(")") : target.string();
}

TEST(BrowserDescriptors, TheBrowserGetsTheNullStreamsAlone) {
  FakeGateway gw;
  TempDir home;
  const std::string pid_file = home / "browser.pid";
  const std::string trace_file = home / "trace.log";
  // The sign-in's connection to the gateway is open (kept alive) when the browser starts, and the
  // trace file is open too.
  RunResult r =
      test::run_velmora({"login", gw.origin()}, test::file_store_run(home, {{"BROWSER", write_browser(home, pid_file)},
                                                                            {"VELMORA_LOG", "debug"},
                                                                            {"VELMORA_LOG_FILE", trace_file}}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }, 10s, "the browser's pid"));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(
      test::wait_until([&] { return test::read_file(proc + "/comm") == "sleep\n"; }, 10s, "the browser's exec"));

  std::set<std::string> fds;
  std::string targets;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.insert(entry.path().filename().string());
    targets += entry.path().filename().string() + " -> " + read_link(entry.path().string()) + "\n";
  }
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(read_link(proc + "/fd/" + fd), "/dev/null") << targets;
  ::kill(pid, SIGKILL);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << targets;
}

}  // namespace
}  // namespace velmora
