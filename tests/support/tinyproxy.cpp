#include "support/tinyproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "support/spawn.hpp"
#include "support/wait.hpp"

namespace velmora::test {

namespace {

// A port on 127.0.0.1 that was free a moment ago: only a guess, which start() checks.
int candidate_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

// tinyproxy's own words when it cannot listen on its port.
constexpr const char* k_cannot_listen = "Could not create listening sockets";

}  // namespace

// tinyproxy cannot listen on port 0 and tell which port it got, and takes no socket from its
// parent. So it is given a port that was free a moment ago; when another process took that
// port meanwhile, tinyproxy cannot listen and ends, and is started again on another one.
Tinyproxy::Tinyproxy(const std::vector<int>& connect_ports) {
  constexpr int k_attempts = 10;
  for (int i = 0; i < k_attempts; ++i) {
    if (start(candidate_port(), connect_ports)) return;
  }
  throw std::runtime_error("tinyproxy found no free port in " + std::to_string(k_attempts) + " attempts");
}

bool Tinyproxy::start(int port, const std::vector<int>& connect_ports) {
  std::ostringstream conf;
  conf << "Port " << port << "\n"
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

  const std::string conf_path = m_dir / "tinyproxy.conf";
  const std::string out_path = m_dir / "tinyproxy.out";
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SpawnOptions options;
  options.in = null;
  options.out = log;
  options.err = log;
  const pid_t pid = null < 0 || log < 0 ? -1 : spawn("tinyproxy", {"-d", "-c", conf_path}, options).pid;
  if (null >= 0) close(null);
  if (log >= 0) close(log);
  if (pid < 0) throw std::runtime_error("tinyproxy could not be started");

  // It writes its pid file only once it listens: then the port is its own.
  const std::string pid_line = std::to_string(pid) + "\n";
  bool listens = false, ended = false;
  auto settled = [&] {
    listens = read_file(m_dir / "tinyproxy.pid") == pid_line;
    ended = !listens && waitpid(pid, nullptr, WNOHANG) == pid;
    return listens || ended;
  };
  poll_until(settled, std::chrono::seconds(10));
  if (listens) {
    m_pid = pid;
    m_port = port;
    return true;
  }
  if (ended) {
    std::string out = read_file(out_path);
    if (out.find(k_cannot_listen) != std::string::npos) return false;
    throw std::runtime_error("tinyproxy ended early: " + out);
  }
  kill(pid, SIGTERM);
  reap(pid);
  throw std::runtime_error("tinyproxy did not start listening within 10 s");
}

Tinyproxy::~Tinyproxy() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  reap(m_pid);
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
