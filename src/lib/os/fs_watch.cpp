/*
 * Waits for a file to disappear by sleeping on inotify events of its parent directory. The watch
 * is set before the first stat, and each round looks at the path, then sleeps in poll for what is
 * left of the deadline. When inotify cannot be set up, the whole time is slept and the answer is
 * false.
 */
#include "lib/os/fs_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/os/fs.hpp"

namespace velmora {

namespace {

void sleep_for(std::chrono::milliseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1'000'000};
  // nanosleep writes the unslept rest back into ts, so a signal does not lengthen the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool wait_for_removal(const std::string& path, std::chrono::milliseconds at_most) {
  const std::string parent = parent_path(path);
  const char* dir = parent.empty() ? "." : parent.c_str();
  const size_t slash = path.rfind('/');
  // Events carry names relative to the watched directory, so "a/b.lock" is compared as "b.lock".
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    sleep_for(at_most);
    return false;
  }
  // Watch first, then look: a removal between the two cannot be missed.
  if (inotify_add_watch(fd, dir, IN_DELETE | IN_MOVED_FROM) < 0) {
    close(fd);
    sleep_for(at_most);
    return false;
  }
  struct stat st {};
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  while (!(gone = ::stat(path.c_str(), &st) != 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll ends the wait with gone still false.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    bool removed = false;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->len > 0 && name == ev->name) removed = true;
      // Records vary in length: the header, then len bytes of padded name. A failed read gives n =
      // -1 and skips the loop.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (removed) {
      // The event is believed without another stat, since a new file may already have taken the
      // same name.
      gone = true;
      break;
    }
  }
  close(fd);
  return gone;
}

}  // namespace velmora
