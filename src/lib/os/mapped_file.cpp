#include "lib/os/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velmora {
namespace {

// What the SIGBUS handler reads. It may run at any instruction of the reading thread, so it sees
// only lock-free atomics, set before it is installed.
std::atomic<bool> g_live{false};  // a MappedFile exists: the one-at-a-time rule
std::atomic<uintptr_t> g_begin{0};
std::atomic<uintptr_t> g_end{0};
std::atomic<uintptr_t> g_page_size{0};
std::atomic<bool> g_changed{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uintptr_t>::is_always_lock_free,
              "the SIGBUS handler needs lock-free atomics");

struct sigaction g_previous {};

// Calls only sigaction and raise, which POSIX lists as async-signal-safe, and mmap, which it
// does not list: on Linux that is a bare system call that takes no lock and no C-library
// state, and putting a page where the fault was is the only way to let the read go on. The page
// size is read before the handler is installed (sysconf is not async-signal-safe).
void on_sigbus(int sig, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t begin = g_begin.load();
  if (begin != 0 && at >= begin && at < g_end.load()) {
    const uintptr_t page = g_page_size.load();
    void* base = reinterpret_cast<void*>(at & ~(page - 1));
    if (::mmap(base, page, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
      g_changed.store(true);
      return;
    }
  }
  // Not ours: the default action, raised again once the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path, uint64_t max_size) {
  if (g_live.exchange(true)) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  void* at = MAP_FAILED;
  size_t size = 0;
  struct stat st {};
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= max_size) {
      size = static_cast<size_t>(st.st_size);
      at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    ::close(fd);
  }
  if (at == MAP_FAILED) {
    g_live.store(false);
    return nullptr;
  }
  const auto begin = reinterpret_cast<uintptr_t>(at);
  g_changed.store(false);
  g_page_size.store(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)));
  g_end.store(begin + size);
  g_begin.store(begin);
  struct sigaction action {};
  action.sa_sigaction = &on_sigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
  return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const char*>(at), size, st.st_uid, st.st_mode));
}

MappedFile::~MappedFile() {
  ::sigaction(SIGBUS, &g_previous, nullptr);
  g_begin.store(0);
  ::munmap(const_cast<char*>(m_data), m_size);
  g_live.store(false);
}

bool MappedFile::intact() const { return !g_changed.load(); }

}  // namespace velmora
