#include "gateway/device_sign_in.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "gateway/discovery.hpp"
#include "gateway/http.hpp"
#include "lib/credentials.hpp"
#include "lib/fs.hpp"
#include "lib/gateway_address.hpp"
#include "lib/output.hpp"
#include "lib/record.hpp"
#include "lib/secure_store.hpp"
#include "lib/terminal_text.hpp"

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

constexpr FieldSpec k_device_auth_fields[] = {
    {"device_code", FieldKind::text},
    {"user_code", FieldKind::text},
    {"verification_uri", FieldKind::text},
    {"verification_uri_complete", FieldKind::optional_text},
    {"expires_in", FieldKind::duration},
    {"interval", FieldKind::duration_or_default, 5},
};

Result<DeviceAuth> read_device_auth(const ParsedJson& parsed) {
  auto fields = read_record(parsed.value, k_device_auth_fields, parsed.duplicates);
  if (!fields) return std::unexpected(fields.error());
  auto& f = *fields;
  return DeviceAuth{*f[0].text, *f[1].text, *f[2].text, f[3].text, *f[4].number, *f[5].number};
}

void sleep_seconds(uint64_t seconds) {
  timespec ts{};
  ts.tv_sec = seconds > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<time_t>(seconds);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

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
  if (response->status >= 200 && response->status <= 299) {
    auto tokens = read_tokens(*parsed);
    if (!tokens) return failure(fmt::format("{}: {}", shown(token_endpoint), tokens.error().message));
    poll.tokens = std::move(*tokens);
    return poll;
  }
  poll.error_code = read_oauth_error(parsed->value).code;
  return poll;
}

}  // namespace

bool open_browser(std::string_view link) {
  const char* browser = std::getenv("BROWSER");
  std::string program = browser && *browser && is_valid_utf8(browser) ? browser : "xdg-open";
  std::string arg(link);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the browser outlives this short run and its terminal signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

Result<Session> device_sign_in(const std::string& origin, NoBrowser no_browser) {
  const std::string home = home_dir();
  auto credentials = open_credentials(home);
  if (!credentials) return std::unexpected(credentials.error());

  // Before any traffic: never ask the user to sign in when the session would have nowhere to go.
  if (credentials->mode == StorageMode::keyring) {
    auto slot = credentials->sessions.find(origin);
    if (slot == credentials->sessions.end() || slot->second.kind != SlotKind::file) {
      if (auto probe = secure_store_probe(credentials->service); !probe)
        return failure(fmt::format("VELMORA_STORAGE=keyring, but no OS secure store is reachable: {}",
                                   probe.error().message));
    }
  }

  auto handle = new_gateway_handle(origin);
  if (!handle) return std::unexpected(handle.error());
  auto discovery = fetch_discovery(*handle);
  if (!discovery) return std::unexpected(discovery.error());

  // Both endpoints will receive secrets (the device code, then the refresh token in every
  // renewal): a wrong one is refused before the user is asked to do anything, with the text
  // post_form would give.
  for (const std::string* endpoint : {&discovery->device_authorization_endpoint, &discovery->token_endpoint}) {
    if (auto trusted = check_credential_endpoint(*endpoint); !trusted) return std::unexpected(trusted.error());
  }

  const std::string& device_endpoint = discovery->device_authorization_endpoint;
  auto response = post_form(*handle, device_endpoint, {{"client_id", "velmora"}});
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299)
    return failure(fmt::format("{}: HTTP {}", shown(device_endpoint), response->status));
  auto parsed = response_json(*response, device_endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  auto auth = read_device_auth(*parsed);
  if (!auth) return failure(fmt::format("{}: error decoding response body", shown(device_endpoint)));

  const std::string& link = auth->verification_uri_complete ? *auth->verification_uri_complete
                                                            : auth->verification_uri;
  print_err(fmt::format("Sign in at {}\nConfirm code {}\n", shown(link), shown(auth->user_code)));
  // The link comes from the gateway: only a web link is handed to another program.
  if (no_browser == NoBrowser::no && is_trusted_endpoint(link) && open_browser(link))
    print_err("(opened in your browser)\n");

  const uint64_t deadline = saturating_add(now_secs(), auth->expires_in);
  uint64_t interval = auth->interval == 0 ? 1 : auth->interval;
  const std::string& token_endpoint = discovery->token_endpoint;
  Tokens tokens;
  for (;;) {
    sleep_seconds(interval);
    if (now_secs() > deadline) return failure("the sign-in code expired before it was confirmed");
    auto poll = poll_once(*handle, token_endpoint, auth->device_code);
    if (!poll) return std::unexpected(poll.error());
    if (poll->tokens) {
      tokens = std::move(*poll->tokens);
      break;
    }
    const auto& code = poll->error_code;
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      interval = saturating_add(interval, 5);
      continue;
    }
    if (code == "access_denied") return failure("sign-in was denied at the gateway");
    if (code == "expired_token") return failure("the sign-in code expired before it was confirmed");
    return failure(fmt::format("{}: HTTP {} {}", shown(token_endpoint), poll->status,
                               code ? shown(*code) : std::string("with no error code")));
  }

  Session session = tokens_to_session(tokens, token_endpoint, now_secs());
  // Stored on a fresh read under the lock (never held during the wait for the user): what other
  // runs changed meanwhile is kept, and a renewal in flight is not overwritten.
  std::optional<StoreOutcome> outcome;
  auto updated = update_credentials(home, [&](Credentials& now) -> Result<bool> {
    auto stored = store_session(now, origin, session);
    if (!stored) return std::unexpected(stored.error());
    outcome = std::move(*stored);
    set_current(now, origin);
    return true;
  });
  if (!updated) return std::unexpected(updated.error());

  print_err(fmt::format("Signed in to {} as {}\n", origin, session_identity(session)));
  if (outcome->kind == StoreKind::fallback)
    print_err(fmt::format("warning: no secure storage here ({}); the session is kept in {}, readable only by you\n",
                          outcome->fallback_reason, lossy_utf8(credentials->path)));
  if (!tokens.refresh_token)
    print_err(fmt::format(
        "note: the gateway issued no refresh token, so this session ends in {} and needs a new login then\n",
        format_duration(tokens.expires_in)));
  return session;
}

}  // namespace velmora
