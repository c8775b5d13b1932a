#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace velmora {

// Certificate locations that replace libcurl's built-in bundle; an empty text means none.
struct CurlTrust {
  std::string ca_file;
  std::string ca_dir;
};

// One exchange exactly as libcurl is to make it. Everything is explicit so that nothing comes
// from libcurl's own defaults or its own reading of the environment.
struct CurlTransfer {
  bool post = false;
  std::string url;                              // absolute and already serialised by our URL parser
  std::vector<std::string> headers;             // complete "name: value" lines, names in lower case
  std::string body;                             // sent only with `post`
  std::string user_agent;                       // also named in a proxy's CONNECT request
  std::chrono::milliseconds time_limit{30000};  // connection to the last body byte
  std::string proxy;                            // "" for a direct connection
  std::string no_proxy;                         // libcurl's host pattern list; "" for none
  std::optional<CurlTrust> trust;               // nullopt keeps the built-in bundle
  // The most body bytes taken; one more ends the transfer at once (body_too_large).
  size_t body_limit = size_t{1} << 20;
  // Called as libcurl reports progress: about once a second while nothing arrives, more often
  // while bytes move. Empty: libcurl's progress reports stay off.
  std::function<void()> on_progress;
};

// How far a transfer got.
enum class CurlStage {
  not_started,     // an option was refused, nothing was sent
  no_answer,       // failed before a final status and its headers had arrived
  body_failed,     // status and headers arrived, the body did not arrive whole
  body_too_large,  // status and headers arrived, the body passed the transfer's limit
  complete,
};

// What kind of failure libcurl reported, for the hint a person is shown.
enum class CurlFailure {
  none,
  resolve_host,
  resolve_proxy,
  connect,
  tls_handshake,
  tls_verify,
  timeout,
  proxy,  // the proxy refused the tunnel
  other,
};

struct CurlOutcome {
  CurlStage stage = CurlStage::not_started;
  int status = 0;     // the final status when headers arrived
  std::string body;   // the bytes that arrived (none when the body was too large)
  std::string cause;  // libcurl's description of the failure; empty when complete
  CurlFailure failure = CurlFailure::none;
};

// While one lives, every transfer also ends as soon as its check holds: libcurl asks it about
// once a second while nothing arrives and more often while bytes move. The transfer then fails
// where it stands, as no_answer or body_failed. For a wait that Ctrl-C may end while SIGINT is
// held back; one at a time, on the one thread that makes the transfers.
class CurlStopWhen {
 public:
  explicit CurlStopWhen(std::function<bool()> check);
  ~CurlStopWhen();

  // Whether one lives.
  static bool active();
  CurlStopWhen(const CurlStopWhen&) = delete;
  CurlStopWhen& operator=(const CurlStopWhen&) = delete;

 private:
  std::function<bool()> m_check;
};

// One libcurl easy handle. Its open connections are kept between transfers, so the polls of a
// sign-in reuse one connection.
class CurlEasy {
 public:
  // Loads libcurl on the first call in the process, then makes a handle. The failure is the
  // loader's message (library or symbol missing) or libcurl's refusal.
  [[nodiscard]] static Result<std::unique_ptr<CurlEasy>> create();

  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // Runs `transfer` to its end or its first failure. Blocks up to the transfer's time limit.
  CurlOutcome perform(const CurlTransfer& transfer);

 private:
  struct State;
  explicit CurlEasy(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace velmora
