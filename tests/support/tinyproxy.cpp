#include "support/tinyproxy.hpp"

#include "support/fake_gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy(const std::vector<int>& connect_ports) : m_port(unused_port()) {
  std::ostringstream conf;
  conf << "Port " << m_port << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 30\n"
       << "LogFile \"" << (m_dir / "tinyproxy.log") << "\"\n"
       << "LogLevel Connect\n"
       << "PidFile \"" << (m_dir / "tinyproxy.pid") << "\"\n"
       << "MaxClients 32\n"
       << "Allow 127.0.0.1\n"
       << "DisableViaHeader Yes\n";
  for (int p : connect_ports) conf << "ConnectPort " << p << "\n";
  write_file(m_dir / "tinyproxy.conf", conf.str());

  std::string program = "tinyproxy", foreground = "-d", dash_c = "-c";
  std::string conf_path = m_dir / "tinyproxy.conf";
  std::string out_path = m_dir / "tinyproxy.out";
  char* argv[] = {program.data(), foreground.data(), dash_c.data(), conf_path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "tinyproxy", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("tinyproxy could not be started");
  m_pid = pid;

  // It listens a moment after it starts.
  for (int i = 0; i < 200; ++i) {
    if (accepts_connections(m_port)) return;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("tinyproxy ended early: " + read_file(out_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(m_pid, SIGTERM);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  throw std::runtime_error("tinyproxy did not start listening");
}

Tinyproxy::~Tinyproxy() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<std::string> Tinyproxy::requests() const {
  // "CONNECT   Dec 20 04:45:21.313 [13703]: Request (file descriptor 5): GET http://… HTTP/1.1"
  std::vector<std::string> out;
  std::istringstream log(read_file(m_dir / "tinyproxy.log"));
  const std::string marker = "): ";
  for (std::string line; std::getline(log, line);) {
    auto at = line.find("]: Request (file descriptor ");
    if (at == std::string::npos) continue;
    auto start = line.find(marker, at + 3);
    if (start != std::string::npos) out.push_back(line.substr(start + marker.size()));
  }
  return out;
}

}  // namespace velmora::test
