#pragma once

#include <string>
#include <vector>

#include "support/runner.hpp"

namespace velmora::test {

// A forward proxy (tinyproxy) on 127.0.0.1 on a port it holds, with a configuration, log and
// pid file of its own in a temporary directory. It accepts clients from 127.0.0.1 only and opens
// CONNECT tunnels to `connect_ports` only. Stopped when this goes away.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::vector<int>& connect_ports);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT", the value for HTTPS_PROXY and its kin.
  std::string url() const;
  // The request lines the proxy logged, e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1".
  std::vector<std::string> requests() const;

 private:
  // Starts tinyproxy on `port`: true once it listens there, false when it cannot listen there.
  bool start(int port, const std::vector<int>& connect_ports);

  TempDir m_dir;
  int m_port = 0;
  int m_pid = -1;
};

}  // namespace velmora::test
