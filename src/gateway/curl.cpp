#include "gateway/curl.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <charconv>
#include <string_view>

#include "lib/base/deleter.hpp"
#include "lib/base/redaction.hpp"
#include "lib/os/dynlib.hpp"

namespace velmora {

namespace {

// The part of libcurl this tool uses, written once as (member, symbol): the list makes both the
// members of CurlApi and their lookups. The types come from the header; the library itself is
// only ever opened here, so a run that makes no request never maps it.
#define VELMORA_CURL_SYMBOLS(X)        \
  X(global_init, curl_global_init)     \
  X(easy_init, curl_easy_init)         \
  X(easy_cleanup, curl_easy_cleanup)   \
  X(easy_reset, curl_easy_reset)       \
  X(easy_setopt, curl_easy_setopt)     \
  X(easy_perform, curl_easy_perform)   \
  X(easy_getinfo, curl_easy_getinfo)   \
  X(easy_strerror, curl_easy_strerror) \
  X(slist_append, curl_slist_append)   \
  X(slist_free_all, curl_slist_free_all)

struct CurlApi {
#define VELMORA_CURL_MEMBER(member, symbol) decltype(&symbol) member = nullptr;
  VELMORA_CURL_SYMBOLS(VELMORA_CURL_MEMBER)
#undef VELMORA_CURL_MEMBER
};

Result<CurlApi> load_curl_api() {
  auto lib = VELMORA_TRY(DynLib::open({"libcurl.so.4", "libcurl-gnutls.so.4"}));
  CurlApi api;
#define VELMORA_CURL_LOOKUP(member, symbol) lib.get(#symbol, api.member),
  for (auto r : {VELMORA_CURL_SYMBOLS(VELMORA_CURL_LOOKUP)}) {
    if (!r) return std::unexpected(r.error());
  }
#undef VELMORA_CURL_LOOKUP
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) return failure(api.easy_strerror(rc));
  return api;
}

const Result<CurlApi>& loaded_curl_api() {
  static const Result<CurlApi> api = load_curl_api();
  return api;
}

Result<const CurlApi*> curl_api() {
  const Result<CurlApi>& api = loaded_curl_api();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

// Only ever called on what the loaded library made, so the library is there.
void free_slist(curl_slist* list) { loaded_curl_api()->slist_free_all(list); }
void cleanup_easy(CURL* h) { loaded_curl_api()->easy_cleanup(h); }

using Slist = std::unique_ptr<curl_slist, Deleter<free_slist>>;

// The check of the CurlStopWhen that lives, if one does.
const std::function<bool()>* g_stop_check = nullptr;

// What libcurl's progress reports go to during one transfer.
struct ProgressHooks {
  const std::function<bool()>* stop_check;  // nullptr: none
  const std::function<void()>* report;      // nullptr: none
};

// A non-zero answer makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* hooks = static_cast<const ProgressHooks*>(user);
  if (hooks->report) (*hooks->report)();
  return hooks->stop_check && (*hooks->stop_check)() ? 1 : 0;
}

// What the header callback has seen of the response being received.
struct HeaderTracker {
  int status = 0;
  bool final_headers = false;  // the blank line after a status of 200 or more
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* tracker = static_cast<HeaderTracker*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first space.
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      int code = 0;
      auto digits = line.substr(sp + 1, 3);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), code).ec == std::errc{}) tracker->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) are followed by the real one.
    if (tracker->status >= 200) tracker->final_headers = true;
  }
  return size * count;
}

// The body as it arrives, up to a limit.
struct BodySink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // Stops the transfer before the bytes are kept: a short count makes libcurl end it with
  // a write error, so an endless answer costs no more than the limit.
  if (n > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// libcurl's own sockets are inheritable: a program started meanwhile (the sign-in's browser)
// would hold the live connection that then carries the token answer.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

CurlFailure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return CurlFailure::none;
    case CURLE_COULDNT_RESOLVE_HOST: return CurlFailure::resolve_host;
    case CURLE_COULDNT_RESOLVE_PROXY: return CurlFailure::resolve_proxy;
    case CURLE_COULDNT_CONNECT: return CurlFailure::connect;
    case CURLE_SSL_CONNECT_ERROR: return CurlFailure::tls_handshake;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return CurlFailure::tls_verify;
    case CURLE_OPERATION_TIMEDOUT: return CurlFailure::timeout;
    case CURLE_PROXY: return CurlFailure::proxy;
    default: return CurlFailure::other;
  }
}

// Appends `lines` to `list`; CURLE_OUT_OF_MEMORY when libcurl could not take one.
CURLcode append_headers(const CurlApi& api, const std::vector<std::string>& lines, Slist& list) {
  for (const auto& line : lines) {
    curl_slist* next = api.slist_append(list.get(), line.c_str());
    if (!next) return CURLE_OUT_OF_MEMORY;
    // `next` heads the same list, one item longer: the old head must not be freed.
    static_cast<void>(list.release());
    list.reset(next);
  }
  return CURLE_OK;
}

// What the options of one transfer point into; each lives until the transfer ends.
struct TransferTargets {
  char* error_buffer;
  curl_slist* headers;
  HeaderTracker* tracker;
  BodySink* sink;
  const ProgressHooks* progress;  // nullptr: libcurl's progress meter stays off
};

// Sets every option of `transfer` on the freshly reset `h`; the first refusal stops it.
CURLcode set_options(const CurlApi& api, CURL* h, const CurlTransfer& transfer, const TransferTargets& targets) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = api.easy_setopt(h, option, value);
  };
  auto text_or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };

  set(CURLOPT_ERRORBUFFER, targets.error_buffer);
  set(CURLOPT_URL, transfer.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.time_limit.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, transfer.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, targets.headers);
  // An empty proxy text makes libcurl skip its own look at the environment.
  set(CURLOPT_PROXY, transfer.proxy.c_str());
  set(CURLOPT_NOPROXY, transfer.no_proxy.c_str());
  // The proxy's "200 Connection established" must not count as the gateway's answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (transfer.trust) {
    // A null location switches that default off, so only the named places are trusted.
    const CurlTrust& trust = *transfer.trust;
    set(CURLOPT_CAINFO, text_or_null(trust.ca_file));
    set(CURLOPT_CAPATH, text_or_null(trust.ca_dir));
    set(CURLOPT_PROXY_CAINFO, text_or_null(trust.ca_file));
    set(CURLOPT_PROXY_CAPATH, text_or_null(trust.ca_dir));
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(targets.tracker));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(targets.sink));
  if (targets.progress) {
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(targets.progress)));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (transfer.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
    set(CURLOPT_POSTFIELDS, transfer.body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return rc;
}

// Fills `out` from the result `rc` of the transfer on `h`: the status of a complete answer, or
// how far a failed one came and why.
void finish_outcome(const CurlApi& api, CURL* h, CURLcode rc, const HeaderTracker& tracker, const BodySink& sink,
                    const char* error_buffer, CurlOutcome& out) {
  if (rc == CURLE_OK) {
    long code = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.stage = CurlStage::complete;
    out.status = static_cast<int>(code);
    return;
  }
  out.status = tracker.status;
  if (sink.too_large) {
    out.stage = CurlStage::body_too_large;
    out.body = std::string();
    return;
  }
  out.stage = tracker.final_headers ? CurlStage::body_failed : CurlStage::no_answer;
  out.cause = error_buffer[0] ? std::string(error_buffer) : api.easy_strerror(rc);
  out.failure = failure_of(rc);
  // A proxy that answered CONNECT with an error refused the tunnel, whatever code libcurl chose.
  if (long connect_code = 0;
      api.easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code >= 300)
    out.failure = CurlFailure::proxy;
}

}  // namespace

// libcurl keeps a pointer to `error` for the handle's lifetime, so this never moves.
struct CurlEasy::State {
  State(const CurlApi* a, CURL* h) : api(a), handle(h) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const CurlApi* api;
  std::unique_ptr<CURL, Deleter<cleanup_easy>> handle;
  char error[CURL_ERROR_SIZE] = {};
};

CurlStopWhen::CurlStopWhen(std::function<bool()> check) : m_check(std::move(check)) { g_stop_check = &m_check; }
CurlStopWhen::~CurlStopWhen() { g_stop_check = nullptr; }
bool CurlStopWhen::active() { return g_stop_check != nullptr; }

CurlEasy::CurlEasy(std::unique_ptr<State> state) : m_state(std::move(state)) {}
CurlEasy::~CurlEasy() = default;

Result<std::unique_ptr<CurlEasy>> CurlEasy::create() {
  auto api = VELMORA_TRY(curl_api());
  CURL* h = api->easy_init();
  if (!h) return failure("libcurl could not make a handle");
  return std::unique_ptr<CurlEasy>(new CurlEasy(std::make_unique<State>(api, h)));
}

CurlOutcome CurlEasy::perform(const CurlTransfer& transfer) {
  const CurlApi& api = *m_state->api;
  CURL* h = m_state->handle.get();
  // Reset drops every option of the previous transfer but keeps its open connections.
  api.easy_reset(h);
  m_state->error[0] = '\0';

  CurlOutcome out;
  HeaderTracker tracker;
  BodySink sink{&out.body, transfer.body_limit};
  Slist headers;
  CURLcode rc = append_headers(api, transfer.headers, headers);
  const ProgressHooks hooks{g_stop_check, transfer.on_progress ? &transfer.on_progress : nullptr};
  const bool reported = hooks.stop_check || hooks.report;
  if (rc == CURLE_OK)
    rc = set_options(api, h, transfer, {m_state->error, headers.get(), &tracker, &sink, reported ? &hooks : nullptr});
  if (rc != CURLE_OK) {
    out.cause = api.easy_strerror(rc);
    return out;
  }
  rc = api.easy_perform(h);
  finish_outcome(api, h, rc, tracker, sink, m_state->error, out);
  // libcurl quotes a proxy it cannot use as it was given, password and all; the description
  // goes on to error texts and the trace.
  if (!transfer.proxy.empty()) out.cause = without_address_credentials(out.cause, transfer.proxy);
  return out;
}

}  // namespace velmora
