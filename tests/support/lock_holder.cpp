#include "support/lock_holder.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/runner.hpp"

namespace velmora::test {

std::string boot_id() {
  std::string boot = read_file("/proc/sys/kernel/random/boot_id");
  if (!boot.empty() && boot.back() == '\n') boot.pop_back();
  return boot;
}

std::string start_time(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may hold spaces and parentheses itself; the fields after it do not.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

std::string holder_line() {
  const std::string boot = boot_id();
  return boot.empty() ? fmt::format("{}\n", ::getpid())
                      : fmt::format("{} {} {}\n", ::getpid(), boot, start_time(::getpid()));
}

void set_mtime(const std::string& path, long offset) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  timeval times[2] = {{now.tv_sec + offset, 0}, {now.tv_sec + offset, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

bool is_zombie(pid_t pid) { return read_file(fmt::format("/proc/{}/stat", pid)).find(") Z ") != std::string::npos; }

pid_t idle_child() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

}  // namespace velmora::test
