#include "gateway/device_sign_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "gateway/discovery.hpp"
#include "gateway/http.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/json/record.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/os/signal_hold.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/secure_store.hpp"
#include "lib/text/qr_code.hpp"
#include "lib/text/terminal_text.hpp"

extern char** environ;

namespace velmora {

namespace {

struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  uint64_t expires_in = 0;
  uint64_t interval = 5;
};

Result<DeviceAuth> read_device_auth(const ParsedJson& parsed) {
  auto fields = read_record(parsed.value, k_device_authorization_record, parsed.duplicates);
  if (!fields) return std::unexpected(fields.error());
  auto& f = *fields;
  return DeviceAuth{*f[0].text, *f[1].text, *f[2].text, f[3].text, *f[4].number, *f[5].number};
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The longest wait between two polls, whatever interval the gateway asks for.
constexpr uint64_t k_longest_poll_wait = 300;

// Set by the SIGINT handler while the sign-in waits for approval.
volatile sig_atomic_t g_interrupted = 0;

void note_interrupt(int) { g_interrupted = 1; }

// Ctrl-C while waiting for approval ends the sign-in as cancelled, with nothing stored. SIGINT
// is held back except while sleeping between polls, so a request in flight is never cut short
// and a Ctrl-C pressed during one ends the wait as soon as it is answered. A SIGINT that the
// caller ignores stays ignored.
class InterruptWatch {
 public:
  InterruptWatch() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previous);
    m_handled = m_previous.sa_handler != SIG_IGN;
    if (!m_handled) sigaction(SIGINT, &m_previous, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &m_mask);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch() {
    // Unblocked first: a pending SIGINT still meets our handler, not the default action.
    sigprocmask(SIG_SETMASK, &m_mask, nullptr);
    sigaction(SIGINT, &m_previous, nullptr);
  }

  // Also true for a Ctrl-C held back during a request.
  bool interrupted() const {
    if (g_interrupted != 0) return true;
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1 && m_handled;
  }

  // Sleeps until `wake`, SIGINT let through; false when interrupted.
  bool sleep_until(std::chrono::steady_clock::time_point wake) const {
    while (!interrupted()) {
      auto left = wake - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      if (ppoll(nullptr, 0, &ts, &m_mask) < 0 && errno != EINTR) break;
    }
    return !interrupted();
  }

 private:
  struct sigaction m_previous {};
  sigset_t m_mask{};
  bool m_handled = true;
};

// "9:58", or "1:02:03" from an hour up.
std::string countdown(uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The first `columns` characters of `text` (well-formed UTF-8, one column per character).
std::string_view first_columns(std::string_view text, size_t columns) {
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < columns; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// The waiting line for a terminal `columns` wide (0: not known), kept to one row short of the
// last column: a line that wraps could not be rewritten from its start. Narrower terminals get
// shorter forms that lead with the countdown, so that what is cut is never the time left.
std::string waiting_text(uint64_t seconds_left, unsigned columns) {
  const std::string left = countdown(seconds_left);
  const std::string forms[] = {
      fmt::format("Waiting for confirmation \u2014 the code expires in {}; Ctrl-C cancels", left),
      fmt::format("{} left to confirm \u2014 Ctrl-C cancels", left),
      fmt::format("{} left \u2014 Ctrl-C cancels", left),
      fmt::format("{} left", left),
  };
  if (columns <= 1) return forms[0];
  const size_t room = columns - 1u;
  for (const std::string& form : forms)
    if (first_columns(form, room).size() == form.size()) return form;
  return std::string(first_columns(forms[3], room));
}

// The one status line shown on a terminal while the sign-in waits, rewritten in place and erased
// before anything else is written. Nothing at all when standard error is not a terminal.
class WaitingLine {
 public:
  explicit WaitingLine(bool on_terminal) : m_on_terminal(on_terminal) {}
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;
  ~WaitingLine() { erase(); }

  bool on_terminal() const { return m_on_terminal; }

  void show(uint64_t seconds_left) {
    if (!m_on_terminal) return;
    print_err(fmt::format("\r\x1b[K{}", waiting_text(seconds_left, terminal_columns())));
    m_drawn = true;
  }

  void erase() {
    if (!m_drawn) return;
    print_err("\r\x1b[K");
    m_drawn = false;
  }

 private:
  bool m_on_terminal;
  bool m_drawn = false;
};

// The token endpoint's answer to one poll: tokens, or the OAuth error code (nullopt: none).
struct Poll {
  std::optional<Tokens> tokens;
  std::optional<std::string> error_code;
  int status = 0;
};

Result<Poll> poll_once(GatewayHandle& handle, const std::string& token_endpoint, const std::string& device_code) {
  auto response = post_form(handle, token_endpoint,
                            {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                             {"device_code", device_code},
                             // Public clients identify themselves on the token request.
                             {"client_id", "velmora"}});
  if (!response) return std::unexpected(response.error());
  auto parsed = response_json(*response, token_endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  Poll poll;
  poll.status = response->status;
  if (is_success_status(response->status)) {
    auto tokens = read_tokens(*parsed);
    if (!tokens) return failure(fmt::format("{}: {}", shown(token_endpoint), tokens.error().message));
    poll.tokens = std::move(*tokens);
    return poll;
  }
  poll.error_code = read_oauth_error(parsed->value).code;
  return poll;
}

// Polls the token endpoint until the gateway gives tokens, refuses, or the code expires; a person
// at a terminal sees the waiting line meanwhile.
Result<Tokens> wait_for_tokens(GatewayHandle& handle, const std::string& token_endpoint, const DeviceAuth& auth,
                               uint64_t deadline, const std::string& origin, const InterruptWatch& interrupt) {
  WaitingLine line(stderr_is_terminal());
  uint64_t interval = auth.interval == 0 ? 1 : auth.interval;
  for (;;) {
    const auto wait = std::chrono::seconds(poll_wait(interval, deadline, now_secs()));
    const auto wake = std::chrono::steady_clock::now() + wait;
    if (line.on_terminal()) {
      // The countdown moves once a second.
      for (auto tick = std::chrono::steady_clock::now(); tick < wake; tick += std::chrono::seconds(1)) {
        uint64_t now = now_secs();
        line.show(deadline > now ? deadline - now : 0);
        if (!interrupt.sleep_until(std::min(wake, tick + std::chrono::seconds(1)))) break;
      }
    } else {
      interrupt.sleep_until(wake);
    }
    // The waiting line erases itself on the way out, before main prints the failure.
    if (interrupt.interrupted()) return cancelled("sign-in cancelled");
    if (now_secs() > deadline)
      return failure("the sign-in code expired before it was confirmed", Cause::sign_in_expired, origin);
    // The request's trace line must not land at the end of the waiting line.
    if (trace_on_stderr()) line.erase();
    auto poll = poll_once(handle, token_endpoint, auth.device_code);
    if (interrupt.interrupted()) return cancelled("sign-in cancelled");
    if (!poll) return std::unexpected(poll.error());
    if (poll->tokens) return std::move(*poll->tokens);
    const auto& code = poll->error_code;
    const bool again = code == "authorization_pending" || code == "slow_down";
    if (code == "slow_down") interval = saturating_add(interval, 5);
    trace("device poll: HTTP {}, {}{}", poll->status, code ? shown(*code) : std::string("no error code"),
          again ? fmt::format("; next poll in {} s", interval) : std::string());
    if (again) continue;
    if (code == "access_denied") return failure("sign-in was denied at the gateway", Cause::sign_in_denied, origin);
    if (code == "expired_token")
      return failure("the sign-in code expired before it was confirmed", Cause::sign_in_expired, origin);
    return failure(fmt::format("{}: HTTP {} {}", shown(token_endpoint), poll->status,
                               code ? shown(*code) : std::string("with no error code")));
  }
}

// Before any traffic: never ask the user to sign in when the session would have nowhere to go.
// Fails when keyring storage is demanded, `origin` has no session kept in the file, and no
// secure store answers.
Result<void> check_session_destination(const Credentials& credentials, const std::string& origin) {
  if (credentials.mode != StorageMode::keyring) return {};
  auto slot = credentials.sessions.find(origin);
  if (slot != credentials.sessions.end() && slot->second.kind == SlotKind::file) return {};
  if (auto probe = secure_store_probe(); !probe)
    return failure(fmt::format("VELMORA_STORAGE=keyring, but no OS secure store is reachable: {}",
                               probe.error().message),
                   probe.error());
  return {};
}

// Before any traffic too: a home where the session cannot be saved would fail only once the user
// has signed in. Makes what is missing of `home`, creates and removes the temporary file that a
// save writes first, then removes the directories it made, so that a sign-in that ends early
// leaves nothing behind. Fails with the text the save would give, which names the path.
Result<void> check_home_writable(const std::string& home) {
  std::vector<std::string> missing;  // the deepest first
  for (std::string dir = home; !dir.empty() && dir != "/";) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(dir);
    dir = parent_path(dir);
  }
  std::vector<std::string> made;
  Result<void> checked;
  for (auto dir = missing.rbegin(); dir != missing.rend() && checked; ++dir) {
    if (::mkdir(dir->c_str(), 0777) == 0)
      made.push_back(*dir);
    else if (errno != EEXIST)
      checked = failure(os_error_text(*dir, errno));
  }
  if (checked) {
    const std::string path = join_path(home, "credentials.json");
    if (auto probe = PendingFile::create(path, "credentials", 0600, Private::yes, 0, path); !probe)
      checked = std::unexpected(probe.error());
  }
  for (auto dir = made.rbegin(); dir != made.rend(); ++dir) ::rmdir(dir->c_str());
  return checked;
}

// The gateway's discovery document, with both endpoints checked: they will receive secrets (the
// device code, then the refresh token in every renewal), so a wrong one is refused before the
// user is asked to do anything, with the text post_form would give.
Result<Discovery> discover_endpoints(GatewayHandle& handle) {
  auto discovery = fetch_discovery(handle);
  if (!discovery) return std::unexpected(discovery.error());
  for (const std::string* endpoint : {&discovery->device_authorization_endpoint, &discovery->token_endpoint}) {
    if (auto trusted = check_credential_endpoint(*endpoint); !trusted) return std::unexpected(trusted.error());
  }
  return discovery;
}

// Asks `device_endpoint` for a device code. Fails with "{endpoint}: HTTP {status}" for any answer
// but a success, or "{endpoint}: error decoding response body" when it is not a device grant.
Result<DeviceAuth> request_device_code(GatewayHandle& handle, const std::string& device_endpoint) {
  auto response = post_form(handle, device_endpoint, {{"client_id", "velmora"}});
  if (!response) return std::unexpected(response.error());
  if (!is_success_status(response->status))
    return failure(fmt::format("{}: HTTP {}", shown(device_endpoint), response->status));
  auto parsed = response_json(*response, device_endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  auto auth = read_device_auth(*parsed);
  if (!auth)
    return failure(fmt::format("{}: error decoding response body", shown(device_endpoint)), Cause::not_a_gateway,
                   handle.origin());
  return auth;
}

// A browser process that was started.
struct Launcher {
  pid_t pid = -1;
  std::string program;
};

// Starts $BROWSER (else xdg-open) on `link`, in its own session with null streams, not waited
// for. Fails with "{program} was not found", "{program} is not executable" or "{program} could
// not be started: {reason}".
Result<Launcher> start_browser(std::string_view link) {
  const char* browser = nonempty_env("BROWSER");
  std::string program = browser && is_valid_utf8(browser) ? browser : "xdg-open";
  std::string arg(link);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the browser outlives this short run and its terminal signals.
  // Without the SIGINT that a sign-in holds back while it waits.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigdelset(&mask, SIGINT);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) return failure(fmt::format("{} was not found", shown(program)));
  if (rc == EACCES) return failure(fmt::format("{} is not executable", shown(program)));
  if (rc != 0)
    return failure(fmt::format("{} could not be started: {}", shown(program),
                               std::error_code(rc, std::generic_category()).message()));
  return Launcher{pid, std::move(program)};
}

// Watches a launcher for its first second: xdg-open and its kind give up at once when there is
// no browser to hand the link to, while a launcher still running after that (or a Ctrl-C
// meanwhile) counts as a browser on its way. Fails with "{program} exited with status {n}" or
// "{program} was ended by signal {n}".
Result<void> watch_launcher(const Launcher& launcher, const InterruptWatch& interrupt) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(launcher.pid, &status, WNOHANG);
    // ECHILD: SIGCHLD is ignored, so the launcher was reaped unseen; nothing is known.
    if (done < 0 && errno != EINTR) return {};
    if (done == launcher.pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFSIGNALED(status))
        return failure(fmt::format("{} was ended by signal {}", shown(launcher.program), WTERMSIG(status)));
      return failure(fmt::format("{} exited with status {}", shown(launcher.program), WEXITSTATUS(status)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return {};
    if (!interrupt.sleep_until(std::min(give_up, now + std::chrono::milliseconds(20)))) return {};
  }
}

// Opens the link in a browser and says so on stderr; whether it opened. Only a person at a
// terminal is told that it did not: the launcher is watched there, and what other programs
// read stays as it always was.
bool show_in_browser(std::string_view link, const InterruptWatch& interrupt) {
  if (!stderr_is_terminal()) {
    const bool started = open_browser(link);
    if (started) print_err("(opened in your browser)\n");
    return started;
  }
  auto launcher = start_browser(link);
  Result<void> opened = launcher ? watch_launcher(*launcher, interrupt) : std::unexpected(launcher.error());
  // Cancelled meanwhile: the next line is the cancellation.
  if (interrupt.interrupted()) return true;
  if (!opened) {
    print_err(fmt::format("(could not open your browser: {})\n", opened.error().message));
    return false;
  }
  print_err("(opened in your browser)\n");
  return true;
}

// Shows the link and the code (opening a browser, or a QR code at a terminal), then polls
// `token_endpoint` until the user has confirmed. From the moment the user can act on the link
// until the answer, Ctrl-C cancels the sign-in.
Result<Tokens> confirm_at_gateway(GatewayHandle& handle, const std::string& token_endpoint, const DeviceAuth& auth,
                                  const std::string& origin, NoBrowser no_browser) {
  const std::string& link = auth.verification_uri_complete ? *auth.verification_uri_complete
                                                           : auth.verification_uri;
  InterruptWatch interrupt;
  print_err(fmt::format("Sign in at {}\nConfirm code {}\n", shown(link), shown(auth.user_code)));
  // The link comes from the gateway: only a web link is handed to another program.
  const bool web_link = is_trusted_endpoint(link);
  const bool opened = no_browser == NoBrowser::no && web_link && show_in_browser(link, interrupt);
  if (!opened && web_link && stderr_is_terminal()) {
    // For a phone, when no browser here shows the page.
    if (auto qr = qr_code_text(link, terminal_columns())) print_err(*qr);
  }
  const uint64_t deadline = saturating_add(now_secs(), auth.expires_in);
  return wait_for_tokens(handle, token_endpoint, auth, deadline, origin, interrupt);
}

// Stores `session` for `origin` and makes it the current gateway, on a fresh read under the lock
// (never held during the wait for the user): what other runs changed meanwhile is kept, and a
// renewal in flight is not overwritten. A signal from the change on waits for the save and the
// lock's release.
Result<StoreOutcome> store_signed_in_session(const std::string& home, const std::string& origin,
                                             const Session& session) {
  StoreOutcome outcome;
  std::optional<SignalHold> hold;
  auto updated = update_credentials(home, [&](Credentials& now) -> Result<bool> {
    hold.emplace();
    auto stored = store_session(now, origin, session);
    if (!stored) return std::unexpected(stored.error());
    outcome = std::move(*stored);
    set_current(now, origin);
    return true;
  });
  if (!updated) return std::unexpected(updated.error());
  return outcome;
}

// The closing lines on stderr: who is signed in, where the session went when no secure store
// took it, and when a session without a refresh token ends.
void report_signed_in(const std::string& origin, const Session& session, const StoreOutcome& outcome,
                      const Tokens& tokens, const Credentials& credentials) {
  print_err(fmt::format("Signed in to {} as {}\n", origin, session_identity(session)));
  if (outcome.kind == StoreKind::fallback)
    print_err(fmt::format("warning: no secure storage here ({}); the session is kept in {}, readable only by you\n",
                          outcome.fallback_reason, lossy_utf8(credentials.path)));
  if (!tokens.refresh_token)
    print_err(fmt::format(
        "note: the gateway issued no refresh token, so this session ends in {} and needs a new login then\n",
        format_duration(tokens.expires_in)));
}

}  // namespace

// No longer than the code has left, so that the last poll is made while the code still holds,
// and small enough for any clock's arithmetic.
uint64_t poll_wait(uint64_t interval, uint64_t deadline, uint64_t now) {
  uint64_t left = deadline > now ? deadline - now : 0;
  uint64_t wait = std::min(std::min(interval, k_longest_poll_wait), left);
  return wait == 0 ? 1 : wait;
}

bool open_browser(std::string_view link) { return start_browser(link).has_value(); }

Result<Session> device_sign_in(const std::string& origin, NoBrowser no_browser) {
  const std::string home = home_dir();
  auto credentials = open_credentials(home);
  if (!credentials) return std::unexpected(credentials.error());
  if (auto ready = check_session_destination(*credentials, origin); !ready) return std::unexpected(ready.error());
  if (auto writable = check_home_writable(home); !writable) return std::unexpected(writable.error());

  GatewayHandle handle = new_gateway_handle(origin);
  auto discovery = discover_endpoints(handle);
  if (!discovery) return std::unexpected(discovery.error());
  auto auth = request_device_code(handle, discovery->device_authorization_endpoint);
  if (!auth) return std::unexpected(auth.error());
  auto tokens = confirm_at_gateway(handle, discovery->token_endpoint, *auth, origin, no_browser);
  if (!tokens) return std::unexpected(tokens.error());

  Session session = tokens_to_session(*tokens, discovery->token_endpoint, now_secs());
  auto outcome = store_signed_in_session(home, origin, session);
  if (!outcome) return std::unexpected(outcome.error());
  report_signed_in(origin, session, *outcome, *tokens, *credentials);
  return session;
}

}  // namespace velmora
