/*
 * Supplies what lock tests need from the system: identities of processes read from /proc, file
 * times moved at will, and children that stay alive until killed. The holder line joins pid, boot
 * id and start time, since a pid alone can be reused.
 */
#include "support/lock_holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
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
  // The first field read is number 3, the state, so the loop reads 20 fields and keeps the last,
  // number 22.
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

pid_t as_other_user(const std::function<void()>& body) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first: once the uid is no longer root's, setgid(0) would be refused.
    if (::setgid(0) != 0 || ::setuid(65534) != 0) ::_exit(2);
    if (body) body();
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The write end is closed here, so a child that ends before it is ready ends the read too.
  const bool is_ready = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (pid > 0 && !is_ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return is_ready ? pid : -1;
}

}  // namespace velmora::test
