#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.hpp"

namespace velmora::test {

// One scripted answer of the fake gateway.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Further response headers, e.g. {"location", "https://elsewhere.example/"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before the status line is sent.
  std::chrono::milliseconds delay{0};
  // Waited after the first half of the body has been sent.
  std::chrono::milliseconds body_delay{0};
  // Announce the whole length, send the first half of the body, then close the connection.
  bool truncate_body = false;
  // When not 0: instead of `body`, a body of this many spaces, made as it is sent (never held
  // whole) and stopped when the client stops reading.
  uint64_t streamed_size = 0;
  // The streamed body goes out in chunks, without a content-length.
  bool chunked = false;
};

// A JSON answer with `status`.
FakeAnswer json_answer(const Json& body, int status = 200);

// An answer of `body` as it is.
FakeAnswer text_answer(int status, std::string body, std::string content_type = "text/plain");

class FakeGateway;

// The sign-in link of the default device authorization, and the two lines sign-in prints for a
// link and its user code.
std::string default_link(const FakeGateway& gw);
std::string sign_in_lines(const std::string& link, const std::string& code = "WDJB-MJHT");

// One request as the gateway received it.
struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as on the request line
  // Names in lower case; a repeated header keeps its values joined with ", ".
  std::map<std::string, std::string> headers;
  // Header names exactly as the client wrote them, in the server's order.
  std::vector<std::string> header_names;
  std::string body;

  // The value of header `name` (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Computes the answer to one request; runs on a server thread, without the gateway's lock, so it
// may call the gateway's other members.
using FakeHandler = std::function<FakeAnswer(const LoggedRequest&)>;

enum class Transport { http, https };

// A gateway on 127.0.0.1 with a free port, served from its own thread, whose answers each test
// scripts per path. Unscripted paths get the default answers: discovery naming this gateway's
// "/device" and "/token", a device authorization, a token answer, a model list and pushed
// settings. Any other path answers 404. No test framework is needed to use it. The server
// library refuses form bodies over 8 KiB with 413.
class FakeGateway {
 public:
  // The https form uses the test certificate of test_tls(); clients trust it through its CA.
  explicit FakeGateway(Transport transport = Transport::http);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& origin() const;
  int port() const;
  // The origin followed by `path`.
  std::string url(std::string_view path) const;

  // Every request to `path` gets `answer` from now on.
  void answer(const std::string& path, FakeAnswer answer);
  // Requests to `path` get the answers in turn; the last one repeats.
  void answer_sequence(const std::string& path, std::vector<FakeAnswer> answers);
  // Requests to `path` are answered by `handler`.
  void handle(const std::string& path, FakeHandler handler);
  // Back to the default answer for `path`.
  void reset(const std::string& path);

  // The identity in the default token answers ("email" claim); "user@example.com" at first.
  void set_identity(const std::string& email);
  // The default answer bodies.
  Json default_discovery() const;
  Json default_device_authorization() const;
  Json default_tokens() const;

  // Every request so far, in arrival order.
  std::vector<LoggedRequest> requests() const;
  // The requests to `path`, in arrival order.
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // How many bytes of streamed bodies have been handed to the connection so far.
  uint64_t streamed_bytes() const;

  // Stops serving: waiting answers are cut short and the thread ends. Also done on destruction.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A token of three base64url parts whose payload holds `claims`; the signature is not real.
std::string make_jwt(const Json& claims);
// The same with the single claim "email".
std::string make_jwt_for_email(std::string_view email);

// Holds every request to `path` of `gw` until release(), then answers each with `answer`: a
// request on its way while the test does something to the run that sent it. Released at the
// latest when this goes away, so that no server thread is left waiting.
class HeldRequests {
 public:
  HeldRequests(FakeGateway& gw, const std::string& path, FakeAnswer answer);
  ~HeldRequests();
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  // Waits up to `limit` for the first request; whether one has come.
  bool wait_for_arrival(std::chrono::milliseconds limit);
  // Lets every held request (and every later one) have its answer.
  void release();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// A port on 127.0.0.1 that nothing listens on, for as long as this lives: its socket is bound
// and never listens, so a connection to it is refused and no other process can take the port.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT".
  std::string origin() const;

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Standard base64url without padding.
std::string encode_base64url(std::string_view bytes);

// For a program that serves a gateway until SIGINT or SIGTERM: blocks both, so that only
// announce_and_wait receives them. Call it before any server thread starts.
void block_stop_signals();

// Prints `origin` on standard output, writes it to `origin_file` (when not empty) in one rename,
// and waits for SIGINT or SIGTERM.
void announce_and_wait(const std::string& origin, const std::string& origin_file);

}  // namespace velmora::test
