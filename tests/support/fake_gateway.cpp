/*
 * Runs a scriptable HTTP or HTTPS server on the loopback interface inside the test process, with
 * helpers for building answers, tokens and ports that refuse connections. Catch-all routes hand
 * requests to State::serve(), which logs them, chooses a handler, a scripted answer or a default,
 * and then writes the body whole, in two halves or as a stream. One mutex guards the scripts,
 * handlers, log and stop flag shared by test and server threads; handlers and delays run without
 * holding it. Shutting down raises the flag, wakes sleeping answers, stops the server and joins
 * its thread, in that order. The signal helpers at the end serve a standalone program: block
 * first, then start the gateway, then announce and wait.
 */
#include "support/fake_gateway.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_tls.hpp"

namespace velmora::test {

namespace {

constexpr const char* k_discovery_path = "/.well-known/oauth-authorization-server";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The server files the peer's address among the request headers; no client sent those.
bool is_server_note(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Both flags only go from false to true and are read and written under the mutex.
struct HeldRequests::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;
};

HeldRequests::HeldRequests(FakeGateway& gw, const std::string& path, FakeAnswer answer)
    : m_state(std::make_shared<State>()) {
  // The handler keeps the state: the gateway may still run it after this has gone.
  gw.handle(path, [state = m_state, answer = std::move(answer)](const LoggedRequest&) {
    std::unique_lock lock(state->mutex);
    state->arrived = true;
    state->changed.notify_all();
    // The wait gives up this mutex, so other held requests can arrive meanwhile. Stopping the
    // gateway does not wake it: release() has to come first, or joining the server thread would
    // block here. Once released is true, later requests pass straight through.
    state->changed.wait(lock, [&] { return state->released; });
    return answer;
  });
}

// The handler stays registered on the gateway, so later requests to the path still get the same
// answer, now without being held.
HeldRequests::~HeldRequests() { release(); }

bool HeldRequests::wait_for_arrival(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_state->mutex);
  // The predicate is checked before sleeping, so an arrival that came before this call counts too.
  // On a timeout the result is the flag's value at that moment.
  return m_state->changed.wait_for(lock, limit, [&] { return m_state->arrived; });
}

void HeldRequests::release() {
  std::lock_guard lock(m_state->mutex);
  m_state->released = true;
  m_state->changed.notify_all();
}

ClosedPort::ClosedPort() {
  // SOCK_CLOEXEC keeps programs started by the test from inheriting the socket, which would keep
  // the port taken after this object is gone.
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("socket failed");
  // No SO_REUSEADDR: nobody else may bind the port while this holds it.
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port; getsockname then reads back which one it
  // was.
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A constructor that throws never gets its destructor run, so the socket is closed by hand.
    close(m_fd);
    throw std::runtime_error("no free port");
  }
  m_port = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { close(m_fd); }

std::string ClosedPort::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

FakeAnswer json_answer(const Json& body, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

// The code in this link has to stay equal to the one in State::device_authorization(), which
// builds the same link for the client.
std::string default_link(const FakeGateway& gw) { return gw.url("/activate?user_code=WDJB-MJHT"); }

std::string sign_in_lines(const std::string& link, const std::string& code) {
  return "Sign in at " + link + "\nConfirm code " + code + "\n";
}

FakeAnswer text_answer(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  // serve() stores the keys in lower case, so the name asked for is lowered before the lookup.
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The mutex guards stopping, scripts, handlers, served, log and identity. The transport, server,
// port and origin are set before the server thread starts and are read without it, and streamed is
// atomic.
struct FakeGateway::State {
  Transport transport = Transport::http;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string origin;

  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::map<std::string, std::vector<FakeAnswer>> scripts;
  std::map<std::string, FakeHandler> handlers;
  std::map<std::string, size_t> served;
  std::vector<LoggedRequest> log;
  std::string identity = "user@example.com";
  std::atomic<uint64_t> streamed{0};

  // Sleeps `d`, or less when the gateway stops; whether the whole time passed.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so true means stopping and is negated. If the
    // gateway is already stopping, this returns false without sleeping.
    return !stop_signal.wait_for(lock, d, [&] { return stopping; });
  }

  Json discovery() const {
    return Json{{"issuer", origin},
                {"device_authorization_endpoint", origin + "/device"},
                {"token_endpoint", origin + "/token"},
                {"gateway_protocol_version", 1}};
  }

  Json device_authorization() const {
    return Json{{"device_code", "device-code-1"},
                {"user_code", "WDJB-MJHT"},
                {"verification_uri", origin + "/activate"},
                {"verification_uri_complete", origin + "/activate?user_code=WDJB-MJHT"},
                {"expires_in", 600},
                {"interval", 1}};
  }

  Json tokens(const std::string& email) const {
    return Json{{"access_token", make_jwt(Json{{"email", email}, {"sub", "user-1"}})},
                {"token_type", "Bearer"},
                {"refresh_token", "refresh-token-1"},
                {"expires_in", 3600}};
  }

  // The answer for `path`; the caller holds the mutex.
  FakeAnswer pick(const std::string& path) {
    if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
      // The counter runs past the end while the index is capped: with two answers, the third
      // request has n = 2 and min(2, 1) picks the second again. An empty script never gets here
      // and falls through to the defaults.
      size_t n = served[path]++;
      return it->second[std::min(n, it->second.size() - 1)];
    }
    if (path == k_discovery_path) return json_answer(discovery());
    if (path == "/device") return json_answer(device_authorization());
    if (path == "/token") return json_answer(tokens(identity));
    if (path == "/v1/models")
      return json_answer(
          Json{{"data", Json::array({Json{{"id", "claude-sonnet-4-5"}, {"display_name", "Claude Sonnet 4.5"}},
                                     Json{{"id", "claude-haiku-4-5"}}})}});
    if (path == "/managed/settings") return json_answer(Json{{"settings", Json{{"model", "claude-sonnet-4-5"}}}});
    FakeAnswer none;
    none.status = 404;
    none.body = "{\"error\":\"not_found\"}";
    return none;
  }

  // A body of `answer.streamed_size` spaces, written a block at a time; a refused write (the
  // client has gone) ends it.
  void stream(httplib::Response& res, const FakeAnswer& answer) {
    static const std::string k_block(64 * 1024, ' ');
    const uint64_t size = answer.streamed_size;
    // httplib calls this after serve() has returned and its answer is gone, so the size is
    // captured by value.
    auto write_from = [this, size](uint64_t offset, httplib::DataSink& sink) {
      // Checked before every block, so that a very large body cannot hold up stop().
      if (stopping_now()) return false;
      // The last block is cut to what remains: a size of 100000 goes out as 65536 and then 34464
      // bytes.
      size_t n = static_cast<size_t>(std::min<uint64_t>(k_block.size(), size - offset));
      if (!sink.write(k_block.data(), n)) return false;
      streamed += n;
      return true;
    };
    if (answer.chunked) {
      // Without a declared length httplib cannot tell where the body ends, so the provider has to
      // call done() itself. In the other branch the length given ends it.
      res.set_chunked_content_provider(answer.content_type, [size, write_from](size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        return write_from(offset, sink);
      });
    } else {
      res.set_content_provider(
          static_cast<size_t>(size), answer.content_type,
          [write_from](size_t offset, size_t, httplib::DataSink& sink) { return write_from(offset, sink); });
    }
  }

  // Takes the mutex itself, so it must not be called by code that already holds it.
  bool stopping_now() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    entry.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (is_server_note(name)) continue;
      entry.header_names.push_back(name);
      // emplace leaves an existing entry alone, so a repeat is appended: "X-A: 1" and "x-a: 2"
      // become "1, 2" under "x-a", while header_names keeps both spellings.
      auto [it, fresh] = entry.headers.emplace(lower(name), value);
      if (!fresh) it->second += ", " + value;
    }
    FakeAnswer answer;
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Logged before any handler or delay runs, so a test can see a request that is still waiting
      // for its answer.
      log.push_back(entry);
      // The handler is copied out so that it can run after the lock is dropped, even if the test
      // replaces or resets it meanwhile. A handler wins over a script or default.
      if (auto it = handlers.find(req.path); it != handlers.end())
        handler = it->second;
      else
        answer = pick(req.path);
    }
    if (handler) answer = handler(entry);

    // When the gateway stops during the delay, the response is left unfilled.
    if (answer.delay.count() > 0 && !wait(answer.delay)) return;
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    // A streamed size takes precedence: body, truncate_body and body_delay are then ignored.
    if (answer.streamed_size > 0) {
      stream(res, answer);
      return;
    }
    if (!answer.truncate_body && answer.body_delay.count() == 0) {
      // set_content would also set a content-type header, so an empty type assigns the body alone.
      if (answer.content_type.empty())
        res.body = answer.body;
      else
        res.set_content(answer.body, answer.content_type);
      return;
    }
    // The first half goes out at once; then a pause, or the end of the connection.
    auto body = std::make_shared<std::string>(answer.body);
    // Five bytes split into two and three. For a single byte half is 0, so nothing is sent before
    // the pause or the cut.
    size_t half = body->size() / 2;
    // Shared, because the provider is stored as a copyable function and its copies must agree on
    // whether the pause has happened.
    auto paused = std::make_shared<bool>(false);
    res.set_content_provider(body->size(), answer.content_type,
                             [this, body, half, paused, answer](size_t offset, size_t, httplib::DataSink& sink) {
                               // httplib calls again with the offset moved on by what was written,
                               // so the next call starts at half and goes on below.
                               if (offset < half) return sink.write(body->data() + offset, half - offset);
                               // Returning false aborts the response although the full length was
                               // announced, so the client sees a body that ends early.
                               if (answer.truncate_body) return false;
                               if (!*paused) {
                                 *paused = true;
                                 if (!wait(answer.body_delay)) return false;
                               }
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  }
};

FakeGateway::FakeGateway(Transport transport) : m_state(std::make_unique<State>()) {
  // The lambdas below capture this reference. It stays valid because State lives on the heap until
  // the destructor has joined the thread.
  State& s = *m_state;
  s.transport = transport;
  if (transport == Transport::https) {
    const TestTls& tls = test_tls();
    auto server = std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str());
    if (!server->is_valid()) throw std::runtime_error("the TLS server could not load its certificate");
    s.server = std::move(server);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // Short, so that stopping does not wait long for an idle kept-alive connection.
  s.server->set_keep_alive_timeout(1);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Options(".*", handler);

  // Binding happens before the thread starts, so the port and origin are already fixed when the
  // first request is served, and a failure throws with no thread to join.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("the fake gateway could not bind a port");
  s.origin = std::string(transport == Transport::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.port);
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // The server ignores stop() until its loop runs; a gateway stopped at once must still end.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGateway::~FakeGateway() { stop(); }

void FakeGateway::stop() {
  State& s = *m_state;
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.stop_signal.notify_all();
  s.server->stop();
  // The joinable check lets the destructor call stop() again after a test has already done so.
  if (s.thread.joinable()) s.thread.join();
}

const std::string& FakeGateway::origin() const { return m_state->origin; }
int FakeGateway::port() const { return m_state->port; }
std::string FakeGateway::url(std::string_view path) const { return m_state->origin + std::string(path); }

void FakeGateway::answer(const std::string& path, FakeAnswer answer) { answer_sequence(path, {std::move(answer)}); }

void FakeGateway::answer_sequence(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(m_state->mutex);
  // A handler would win over the script, so it is removed; the counter goes back to 0 so that the
  // new script starts with its first answer.
  m_state->handlers.erase(path);
  m_state->scripts[path] = std::move(answers);
  m_state->served[path] = 0;
}

void FakeGateway::handle(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(m_state->mutex);
  m_state->scripts.erase(path);
  m_state->handlers[path] = std::move(handler);
}

void FakeGateway::reset(const std::string& path) {
  std::lock_guard lock(m_state->mutex);
  m_state->handlers.erase(path);
  m_state->scripts.erase(path);
  m_state->served.erase(path);
}

void FakeGateway::set_identity(const std::string& email) {
  std::lock_guard lock(m_state->mutex);
  m_state->identity = email;
}

Json FakeGateway::default_discovery() const { return m_state->discovery(); }
Json FakeGateway::default_device_authorization() const { return m_state->device_authorization(); }
Json FakeGateway::default_tokens() const {
  // tokens() reads the identity by reference, which set_identity() may be changing from another
  // thread.
  std::lock_guard lock(m_state->mutex);
  return m_state->tokens(m_state->identity);
}

std::vector<LoggedRequest> FakeGateway::requests() const {
  std::lock_guard lock(m_state->mutex);
  // Returns a copy made under the lock, so the caller can walk it while server threads append to
  // the log.
  return m_state->log;
}

std::vector<LoggedRequest> FakeGateway::requests_to(std::string_view path) const {
  std::lock_guard lock(m_state->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : m_state->log)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeGateway::clear_requests() {
  std::lock_guard lock(m_state->mutex);
  // Only the log is emptied; scripts keep their place in their sequence.
  m_state->log.clear();
}

uint64_t FakeGateway::streamed_bytes() const { return m_state->streamed.load(); }

std::string encode_base64url(std::string_view bytes) {
  static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended over their
  // neighbours' bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is read out as four 6-bit indexes: "Man" is 0x4D616E
    // and gives "TWFu".
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += k_alphabet[(n >> shift) & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing bits zero: "M"
  // becomes "TQ" and "Ma" becomes "TWE".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    if (rest == 2) out += k_alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string make_jwt(const Json& claims) {
  return encode_base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + encode_base64url(claims.dump()) + "." +
         encode_base64url("not a real signature");
}

std::string make_jwt_for_email(std::string_view email) { return make_jwt(Json{{"email", std::string(email)}}); }

namespace {

// Blocking and waiting share this set, since sigwait needs the signals it waits for to be blocked.
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void block_stop_signals() {
  sigset_t signals = stop_signals();
  // Threads inherit the mask of the thread that creates them. A server thread started earlier
  // would leave the signals unblocked, and their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void announce_and_wait(const std::string& origin, const std::string& origin_file) {
  std::printf("%s\n", origin.c_str());
  // Output to a pipe is buffered and this function is about to block, so without the flush a
  // reading parent would not see the origin.
  std::fflush(stdout);
  if (!origin_file.empty()) {
    // Readers never see a half-written name.
    std::ofstream out(origin_file + ".tmp");
    out << origin << "\n";
    // Closed before the rename, so that the whole content is in the file when it appears under its
    // final name.
    out.close();
    std::rename((origin_file + ".tmp").c_str(), origin_file.c_str());
  }
  sigset_t signals = stop_signals();
  int sig = 0;
  // A signal that came after the blocking but before this call is still pending, so sigwait
  // returns at once. The caller then carries on and can shut down normally.
  sigwait(&signals, &sig);
}

}  // namespace velmora::test
