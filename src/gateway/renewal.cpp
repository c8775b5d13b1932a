#include "gateway/renewal.hpp"

#include <fmt/format.h>

#include "gateway/http.hpp"
#include "lib/credentials.hpp"
#include "lib/credentials_quick.hpp"
#include "lib/gateway_address.hpp"
#include "lib/output.hpp"
#include "lib/secure_store.hpp"
#include "lib/trace.hpp"

namespace velmora {

namespace {

bool is_due(const Session& s, uint64_t threshold) {
  uint64_t now = now_secs();
  uint64_t limit = now > UINT64_MAX - threshold ? UINT64_MAX : now + threshold;
  return s.expires_at <= limit;
}

// The renewal decision as the debug trace shows it, read with the same clock as is_due.
void trace_decision(std::string_view look, const Session& s, uint64_t threshold) {
  if (!trace_enabled()) return;
  const uint64_t now = now_secs();
  trace("renewal ({}): expires_at {}, now {}, threshold {} s: {}", look, s.expires_at, now, threshold,
        is_due(s, threshold) ? "due" : "not due");
}

// How the wait for credentials.lock ended, as the debug trace shows it.
void trace_lock_wait(const LockWait& wait, TraceClock::time_point started) {
  if (!trace_enabled()) return;
  const char* outcome = wait.lock         ? "taken"
                        : wait.not_needed ? "not needed, another run renewed the session"
                                          : "not had, going on without it";
  trace("credentials.lock: {} after {} ms", outcome, trace_ms_since(started));
}

std::string not_signed_in(const std::string& origin) {
  return fmt::format("not signed in to {} \u2014 run: velmora login {}", origin, origin);
}

// One renewal attempt's outcome. `text` is the soft failure's text or the refusal's detail.
struct Attempt {
  enum class Kind { renewed, refused, soft } kind;
  Tokens tokens;
  std::string text;
};

Attempt attempt_renewal(GatewayHandle& handle, const Session& s) {
  auto response = post_form(handle, s.token_endpoint,
                            {{"grant_type", "refresh_token"},
                             {"refresh_token", *s.refresh_token},
                             // Public clients identify themselves on the refresh grant.
                             {"client_id", "velmora"}});
  if (!response) return {Attempt::Kind::soft, {}, response.error().message};
  auto parsed = response_json(*response, s.token_endpoint);
  if (!parsed) return {Attempt::Kind::soft, {}, parsed.error().message};
  if (response->status >= 200 && response->status <= 299) {
    auto tokens = read_tokens(*parsed);
    if (!tokens) return {Attempt::Kind::soft, {}, fmt::format("{}: {}", s.token_endpoint, tokens.error().message)};
    return {Attempt::Kind::renewed, std::move(*tokens), {}};
  }
  const Json& v = parsed->value;
  std::string code = "no error code";
  if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end() && it->is_string()) code = it->get<std::string>();
  }
  std::string detail = code;
  if (v.is_object()) {
    if (auto it = v.find("error_description"); it != v.end() && it->is_string())
      detail = it->get<std::string>();
  }
  if (code == "invalid_grant") return {Attempt::Kind::refused, {}, detail};
  return {Attempt::Kind::soft, {}, fmt::format("{}: HTTP {} {}", s.token_endpoint, response->status, detail)};
}

// Gives up the session `seen` with `message`, unless another run has replaced it meanwhile:
// without the lock, a faster run may already hold a rotated refresh token, and removing its
// session would lose it. Gives the newer session when there is one.
Result<Session> give_up_session(const std::string& origin, const Session& seen, std::string message) {
  auto credentials = open_credentials(home_dir());
  if (!credentials) return std::unexpected(credentials.error());
  auto now_stored = load_session(*credentials, origin);
  if (!now_stored) return std::unexpected(now_stored.error());
  if (!*now_stored) return failure(not_signed_in(origin));
  const Session& stored = **now_stored;
  if (stored.refresh_token != seen.refresh_token || stored.expires_at != seen.expires_at) return stored;
  auto removed = remove_session(*credentials, origin);
  if (!removed) return std::unexpected(removed.error());
  if (auto saved = save_credentials(*credentials); !saved) return std::unexpected(saved.error());
  return failure(std::move(message));
}

}  // namespace

uint64_t renewal_threshold(const Session& s, uint64_t margin) {
  uint64_t lifetime = s.expires_at >= s.issued_at ? s.expires_at - s.issued_at : 0;
  return std::min(lifetime / 2, margin);
}

Result<FreshSession> fresh_session(const std::optional<std::string>& gateway_text, uint64_t margin) {
  const std::string home = home_dir();

  // The threshold comes from the session as first loaded, and the second look uses it too.
  std::optional<uint64_t> first_threshold;

  // The common path, read without building every slot of a large file. A text the quick
  // reader is unsure of, and a session that is due, go the full way below.
  if (auto quick = quick_credentials(home)) {
    // The quick reader accepts only files without a load problem.
    auto origin = select_gateway(gateway_text, quick->path, quick->current, std::nullopt);
    if (!origin) return std::unexpected(origin.error());
    const QuickEntry* entry = find_quick_entry(quick->entries, *origin);
    std::optional<Result<Session>> from_file;
    if (entry && entry->kind == SlotKind::file) from_file = session_from_json(entry->object);
    // What was read through the mapping counts only if the file stayed whole meanwhile.
    const bool intact = quick->intact();
    std::optional<Session> session;
    if (!intact) {
      // read in full below
    } else if (!entry) {
      return failure(not_signed_in(*origin));
    } else if (from_file) {
      if (*from_file) session = std::move(**from_file);
    } else {
      auto stored = secure_store_read(service_name(), *origin);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) return failure(not_signed_in(*origin));
      session = std::move(*stored);
    }
    if (session) {
      first_threshold = renewal_threshold(*session, margin);
      trace_decision("quick look", *session, *first_threshold);
      if (!is_due(*session, *first_threshold)) return FreshSession{*origin, std::move(*session)};
    }
  }

  auto credentials = open_credentials(home);
  if (!credentials) return std::unexpected(credentials.error());
  auto origin = select_gateway(gateway_text, *credentials);
  if (!origin) return std::unexpected(origin.error());
  auto loaded = load_session(*credentials, *origin);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return failure(not_signed_in(*origin));

  // The common path: no lock, no request, no write.
  const uint64_t threshold = first_threshold.value_or(renewal_threshold(**loaded, margin));
  trace_decision("full look", **loaded, threshold);
  if (!is_due(**loaded, threshold)) return FreshSession{*origin, std::move(**loaded)};

  // Held across the request and the save; without it after the wait, go on unlocked. Runs that
  // queue behind another renewal of this session read its result, as any fresh read does,
  // without waiting for the lock in turn.
  std::optional<Session> renewed_meanwhile;
  const auto lock_started = trace_start();
  auto wait = lock_credentials_unless(home, [&] {
    auto now_stored = open_credentials(home);
    if (!now_stored) return false;
    auto s = load_session(*now_stored, *origin);
    if (!s || !*s || is_due(**s, threshold)) return false;
    renewed_meanwhile = std::move(**s);
    return true;
  });
  trace_lock_wait(wait, lock_started);
  if (wait.not_needed) return FreshSession{*origin, std::move(*renewed_meanwhile)};
  auto lock = std::move(wait.lock);

  // Another run may have renewed, replaced or removed the session while this one waited.
  credentials = open_credentials(home);
  if (!credentials) return std::unexpected(credentials.error());
  auto reloaded = load_session(*credentials, *origin);
  if (!reloaded) return std::unexpected(reloaded.error());
  if (!*reloaded) return failure(not_signed_in(*origin));
  Session current = std::move(**reloaded);
  trace_decision("under the lock", current, threshold);
  if (!is_due(current, threshold)) return FreshSession{*origin, std::move(current)};

  if (!current.refresh_token) {
    auto newer = give_up_session(
        *origin, current,
        fmt::format("the session for {} has ended and had no refresh token \u2014 run: velmora login {}",
                    *origin, *origin));
    if (!newer) return std::unexpected(newer.error());
    return FreshSession{*origin, std::move(*newer)};
  }

  auto handle = new_gateway_handle(*origin);
  if (!handle) return std::unexpected(handle.error());
  Attempt attempt = attempt_renewal(*handle, current);
  switch (attempt.kind) {
    case Attempt::Kind::renewed: {
      Session renewed = tokens_to_session(attempt.tokens, current.token_endpoint, now_secs());
      if (!renewed.refresh_token) renewed.refresh_token = current.refresh_token;
      auto stored = store_session(*credentials, *origin, renewed);
      if (!stored) return std::unexpected(stored.error());
      if (auto saved = save_credentials(*credentials); !saved) return std::unexpected(saved.error());
      return FreshSession{*origin, std::move(renewed)};
    }
    case Attempt::Kind::refused: {
      auto newer = give_up_session(
          *origin, current,
          fmt::format("the session for {} could not be renewed ({}) \u2014 run: velmora login {}", *origin,
                      attempt.text, *origin));
      if (!newer) return std::unexpected(newer.error());
      return FreshSession{*origin, std::move(*newer)};
    }
    case Attempt::Kind::soft:
      break;
  }
  if (current.expires_at > now_secs()) {
    print_err(fmt::format("velmora: could not renew the session ({}); using the current token\n", attempt.text));
    return FreshSession{*origin, std::move(current)};
  }
  return failure(fmt::format("could not renew the session for {}: {}", *origin, attempt.text));
}

}  // namespace velmora
