#include "gateway/renewal.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "gateway/http.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/login_fix.hpp"
#include "lib/base/output.hpp"
#include "lib/base/redaction.hpp"
#include "lib/os/home.hpp"
#include "lib/os/signal_hold.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_lock.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/gateway_choice.hpp"
#include "lib/store/secure_store.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

namespace {

bool is_due(const Session& s, uint64_t threshold) { return renewal_due(s, threshold, now_secs()); }

// The looks after the first: a session renewed meanwhile is judged by later_look_threshold.
bool is_due_again(const Session& s, uint64_t first_threshold, uint64_t margin) {
  return is_due(s, later_look_threshold(s, first_threshold, margin));
}

std::string not_signed_in(const std::string& origin) {
  return with_login_fix(fmt::format("not signed in to {}", origin), origin);
}

// The session stored for `origin` in `credentials`, failing as not signed in when there is none.
Result<Session> stored_in(const Credentials& credentials, const std::string& origin) {
  auto loaded = VELMORA_TRY(load_session(credentials, origin));
  if (!loaded) return failure(not_signed_in(origin));
  return std::move(*loaded);
}

// One renewal attempt's outcome. `text` is the soft failure's text or the refusal's detail;
// `failed` the soft failure itself when a request failed, whose cause a person's hint names.
// `rotated` is the new refresh token of a 2xx answer that could not be read whole.
struct Attempt {
  enum class Kind { renewed, refused, soft } kind;
  Tokens tokens;
  std::string text;
  Error failed = {};
  std::optional<std::string> rotated = {};
};

Attempt attempt_renewal(GatewayHandle& handle, const Session& s) {
  auto response = post_form(handle, s.token_endpoint,
                            {{"grant_type", "refresh_token"},
                             {"refresh_token", *s.refresh_token},
                             // Public clients identify themselves on the refresh grant.
                             {"client_id", "velmora"}});
  if (!response) return {Attempt::Kind::soft, {}, response.error().message, response.error()};
  auto parsed = response_json(*response, s.token_endpoint);
  if (!parsed) return {Attempt::Kind::soft, {}, parsed.error().message, parsed.error()};
  // The endpoint was named by the gateway at sign-in; it and the error texts reach the terminal.
  // A gateway may quote the request back: this run's tokens (the refresh token also as the form
  // sent it) are cut out first.
  const std::string endpoint = shown_url(s.token_endpoint);
  const auto refresh_token = sent_forms(*s.refresh_token);
  auto answer_text = [&](std::string_view text) {
    return shown(withheld(text, {refresh_token[0], refresh_token[1], s.jwt}));
  };
  if (is_success_status(response->status)) {
    auto tokens = read_tokens(*parsed);
    if (!tokens)
      return {Attempt::Kind::soft,
              {},
              fmt::format("{}: {}", endpoint, answer_text(tokens.error().message)),
              {},
              rotated_refresh_token(*parsed, *s.refresh_token)};
    return {Attempt::Kind::renewed, std::move(*tokens), {}};
  }
  OAuthError error = read_oauth_error(parsed->value);
  if (error.code == "invalid_grant") return {Attempt::Kind::refused, {}, answer_text(error.detail)};
  return {Attempt::Kind::soft, {}, http_status_text(endpoint, response->status, answer_text(error.detail))};
}

// Gives up the session `seen` with `message`, unless another run has replaced it meanwhile: a
// run of an older version, which takes no lock, may already hold a rotated refresh token, and
// removing its session would lose it. Gives the newer session when there is one.
Result<Session> give_up_session(const std::string& origin, const Session& seen, std::string message) {
  auto credentials = VELMORA_TRY(open_credentials(home_dir()));
  auto now_stored = VELMORA_TRY(stored_in(credentials, origin));
  const Session& stored = now_stored;
  if (stored.refresh_token != seen.refresh_token || stored.expires_at != seen.expires_at) return stored;
  VELMORA_TRY(remove_session(credentials, origin));
  VELMORA_TRY(save_credentials(credentials));
  return failure(std::move(message));
}

// The renewal decision as the debug trace shows it, read with the same clock as is_due.
void trace_decision(std::string_view look, const Session& s, uint64_t threshold) {
  if (!trace_enabled()) return;
  const uint64_t now = now_secs();
  trace("renewal ({}): expires_at {}, now {}, threshold {} s: {}", look, trace_epoch(s.expires_at), trace_epoch(now),
        threshold, is_due(s, threshold) ? "due" : "not due");
}

// What a refresh that was sent came to, as the debug trace shows it.
void trace_outcome(const Attempt& attempt, const FreshSession* renewed) {
  if (!trace_enabled()) return;
  if (renewed) {
    const Session& s = renewed->session;
    trace("renewal: renewed, expires_at {}, lifetime {} s, refresh token {}", trace_epoch(s.expires_at),
          s.expires_at >= s.issued_at ? s.expires_at - s.issued_at : 0,
          attempt.tokens.refresh_token ? "rotated" : "kept");
  } else if (attempt.kind == Attempt::Kind::refused) {
    trace("renewal: refused by the gateway ({}), the session is given up", attempt.text);
  } else {
    trace("renewal: failed: {}", attempt.text);
  }
}

// How the wait for credentials.lock ended, as the debug trace shows it.
void trace_lock_wait(const LockWait& wait, TraceClock::time_point started) {
  if (!trace_enabled()) return;
  const char* outcome = wait.lock         ? "taken"
                        : wait.not_needed ? "not needed, another run renewed the session"
                                          : "not had, so no refresh is sent";
  trace("credentials.lock: {} after {} ms{}{}", outcome, trace_ms_since(started), wait.problem.empty() ? "" : ": ",
        wait.problem);
}

// A session as one look at the store found it.
struct Looked {
  std::string origin;
  Session session;
};

// The quick look: credentials.json read without building every slot of a large file. nullopt
// when the quick reader is unsure (or the file changed under it): look in full instead.
std::optional<Result<Looked>> quick_look(const std::string& home, const std::optional<std::string>& gateway_text) {
  auto quick = quick_credentials(home);
  if (!quick) return std::nullopt;
  // The quick reader accepts only files without a load problem.
  auto origin = VELMORA_TRY(select_gateway(gateway_text, quick->path, quick->current, std::nullopt));
  const QuickEntry* entry = find_quick_entry(quick->entries, origin);
  std::optional<Session> from_file;
  if (entry && entry->kind == SlotKind::file) from_file = entry->session();
  // What was read through the mapping counts only if the file stayed whole meanwhile.
  if (!quick->intact()) return std::nullopt;
  if (!entry) return failure(not_signed_in(origin));
  if (from_file) return Looked{std::move(origin), std::move(*from_file)};
  auto stored = VELMORA_TRY(secure_store_read(service_name(), origin));
  if (!stored) return failure(not_signed_in(origin));
  return Looked{std::move(origin), std::move(*stored)};
}

Result<Looked> full_look(const std::string& home, const std::optional<std::string>& gateway_text) {
  auto credentials = VELMORA_TRY(open_credentials(home));
  auto origin = VELMORA_TRY(select_gateway(gateway_text, credentials));
  auto loaded = VELMORA_TRY(stored_in(credentials, origin));
  return Looked{std::move(origin), std::move(loaded)};
}

// The session now stored for `origin`, whichever look can tell; nullopt when none can.
std::optional<Session> stored_session(const std::string& home, const std::string& origin) {
  auto look = quick_look(home, origin);
  if (!look) look = full_look(home, origin);
  if (!*look) return std::nullopt;
  return std::move((*look)->session);
}

// A renewal that did not happen: the caller goes on with `current` while it is valid. The
// failure keeps the cause of `from`, what made it.
Result<FreshSession> keep_current(const std::string& origin, Session current, const std::string& why,
                                  const Error& from = {}) {
  if (current.expires_at > now_secs()) {
    print_err(velmora_line(fmt::format("could not renew the session ({}); using the current token", why)));
    return FreshSession{origin, std::move(current)};
  }
  return failure(fmt::format("could not renew the session for {}: {}", origin, why), from);
}

// What the look under the lock read, and so where a renewal keeps its answer: the one slot of a
// file that stands as a save writes it (most files: a renewal then costs about a copy of the
// file), or else the credentials read in full.
struct LockedLook {
  std::optional<SlotRewrite> rewrite;
  std::optional<Credentials> credentials;  // when there is no rewrite
  Session session;

  const std::string& path() const { return rewrite ? rewrite->path() : credentials->path; }
  // Whether the session goes to the secure store: a keyring slot, or one waiting to go back.
  bool for_secure_store(const std::string& origin) const {
    if (rewrite) return false;
    auto it = credentials->sessions.find(origin);
    return it != credentials->sessions.end() && (it->second.kind == SlotKind::keyring || it->second.keyring_pending);
  }
};

Result<LockedLook> look_under_lock(const std::string& home, const std::string& origin) {
  if (auto rewrite = SlotRewrite::open(home, origin)) {
    Session session = rewrite->session();
    return LockedLook{std::move(rewrite), std::nullopt, std::move(session)};
  }
  auto credentials = VELMORA_TRY(open_credentials(home));
  auto loaded = VELMORA_TRY(stored_in(credentials, origin));
  Session session = std::move(loaded);
  return LockedLook{std::nullopt, std::move(credentials), std::move(session)};
}

// Puts `session`, renewed from `current`, in the slot that `look` read, and saves it with
// `prepared`. Before anything else (the secure store, the save) the session is kept where the
// next run finds it, in one write: the refresh token it replaced may already be void.
Result<void> save_in(LockedLook& look, const std::string& origin, const Session& current, const Session& session,
                     PreparedSave prepared) {
  keep_renewal(prepared, origin, session, *current.refresh_token, look.for_secure_store(origin));
  if (look.rewrite) return look.rewrite->save(session, std::move(prepared));
  return save_renewed_session(*look.credentials, origin, session, std::move(prepared));
}

// Keeps the new refresh token of an answer that could not be read whole, with the current access
// token and its times: the next due run renews with it, not with the one sent, which the gateway
// may refuse as reused. A save that fails keeps it in its temporary file for the next run.
Session keep_rotated(LockedLook& look, const std::string& origin, Session current, std::string rotated,
                     PreparedSave prepared) {
  const Session sent = current;
  current.refresh_token = std::move(rotated);
  auto saved = save_in(look, origin, sent, current, std::move(prepared));
  if (saved)
    trace("renewal: the new refresh token of the answer is kept with the current access token");
  else
    trace("renewal: the new refresh token of the answer could not be saved: {}", saved.error().message);
  return current;
}

// Keeps the renewed session. The tokens it replaced may already be void at the gateway, so a
// failure here does not fail the run: the new token is valid and is used, with a warning.
FreshSession keep_renewed(LockedLook& look, const std::string& origin, const Session& current, const Tokens& tokens,
                          PreparedSave prepared) {
  Session renewed = tokens_to_session(tokens, current.token_endpoint, now_secs());
  if (!renewed.refresh_token) renewed.refresh_token = current.refresh_token;
  auto saved = save_in(look, origin, current, renewed, std::move(prepared));
  if (!saved)
    print_err(velmora_line(
        fmt::format("could not save the renewed session ({}); using the new token", saved.error().message)));
  return FreshSession{origin, std::move(renewed)};
}

// Sends the refresh for `current`, due and read under the lock by `look`, and acts on the
// answer: keeps renewed tokens, gives up a refused session, and otherwise goes on with `current`
// while it is valid. Signals are held in `hold` from before the request on; it is declared
// before the lock, so a held signal ends the run only once the lock is released.
Result<FreshSession> send_refresh(LockedLook& look, const std::string& origin, Session current,
                                  std::optional<SignalHold>& hold) {
  if (!current.refresh_token) {
    auto newer = VELMORA_TRY(give_up_session(
        origin, current,
        with_login_fix(fmt::format("the session for {} has ended and had no refresh token", origin), origin)));
    return FreshSession{origin, std::move(newer)};
  }

  // The answer must be kept once it is asked for: a rotated refresh token that cannot be saved
  // ends the session. So the save is made ready first, and without it nothing is sent; and a
  // signal cannot end the run between the request and the save.
  hold.emplace();
  auto prepared = prepare_save(look.path());
  if (!prepared) return keep_current(origin, std::move(current), prepared.error().message);

  GatewayHandle handle = new_gateway_handle(origin);
  Attempt attempt = attempt_renewal(handle, current);
  switch (attempt.kind) {
    case Attempt::Kind::renewed: {
      auto kept = keep_renewed(look, origin, current, attempt.tokens, std::move(*prepared));
      trace_outcome(attempt, &kept);
      if (look.credentials) retire(std::move(*look.credentials));
      return kept;
    }
    case Attempt::Kind::refused: {
      trace_outcome(attempt, nullptr);
      auto newer = VELMORA_TRY(give_up_session(
          origin, current,
          with_login_fix(fmt::format("the session for {} could not be renewed ({})", origin, attempt.text), origin)));
      return FreshSession{origin, std::move(newer)};
    }
    case Attempt::Kind::soft:
      trace_outcome(attempt, nullptr);
      if (attempt.rotated)
        current = keep_rotated(look, origin, std::move(current), std::move(*attempt.rotated), std::move(*prepared));
      break;
  }
  return keep_current(origin, std::move(current), attempt.text, attempt.failed);
}

// A later session that an ended run left and that could not be saved into credentials.json:
// the newest refresh token is only there, and the stored one may be void already, so sending it
// would end the session. Nothing is sent: the later session serves while it can, and its file
// stays for a run that can save it.
Result<FreshSession> use_untaken(const std::string& origin, Session left, const std::string& problem,
                                 uint64_t threshold, uint64_t margin) {
  trace_decision("left by an ended run", left, later_look_threshold(left, threshold, margin));
  if (!is_due_again(left, threshold, margin)) return FreshSession{origin, std::move(left)};
  return keep_current(origin, std::move(left), problem);
}

// The second look and the renewal, under the credentials lock: a waiter never sends a refresh
// while another run holds it, and runs that queue behind a renewal use its result.
Result<FreshSession> renew_under_lock(const std::string& home, const std::string& origin, const Session& seen,
                                      uint64_t threshold, uint64_t margin) {
  auto due = [&](const Session& s) { return is_due_again(s, threshold, margin); };
  // Before the lock, so released after it.
  std::optional<SignalHold> hold;
  std::optional<Session> renewed_meanwhile;
  const auto lock_started = trace_start();
  auto wait = lock_credentials_unless(home, [&] {
    auto s = stored_session(home, origin);
    if (!s || due(*s)) return false;
    renewed_meanwhile = std::move(*s);
    return true;
  });
  trace_lock_wait(wait, lock_started);
  if (wait.not_needed) return FreshSession{origin, std::move(*renewed_meanwhile)};
  if (!wait.lock) {
    // Without the lock no refresh is sent: another run's may be in flight.
    auto now_stored = stored_session(home, origin);
    if (now_stored && !due(*now_stored)) return FreshSession{origin, std::move(*now_stored)};
    return keep_current(origin, now_stored ? *now_stored : seen, wait.problem);
  }

  if (auto later = wait.untaken.sessions.find(origin); later != wait.untaken.sessions.end())
    return use_untaken(origin, std::move(later->second), wait.untaken.problem, threshold, margin);

  // Another run may have renewed, replaced or removed the session while this one waited.
  auto look = VELMORA_TRY(look_under_lock(home, origin));
  trace_decision("under the lock", look.session, later_look_threshold(look.session, threshold, margin));
  if (!due(look.session)) return FreshSession{origin, std::move(look.session)};

  Session current = std::move(look.session);
  return send_refresh(look, origin, std::move(current), hold);
}

Result<FreshSession> look_and_renew(const std::optional<std::string>& gateway_text, uint64_t margin) {
  const std::string home = home_dir();
  auto look = quick_look(home, gateway_text);
  const char* which = "quick look";
  if (!look) {
    look = full_look(home, gateway_text);
    which = "full look";
  }
  if (!*look) return std::unexpected(look->error());
  Looked& found = **look;
  // The threshold comes from the session as first loaded; a later look may only lower it.
  const uint64_t threshold = renewal_threshold(found.session, margin);
  trace_decision(which, found.session, threshold);
  // The common path: no lock, no request, no write.
  if (!is_due(found.session, threshold)) return FreshSession{std::move(found.origin), std::move(found.session)};
  return renew_under_lock(home, found.origin, found.session, threshold, margin);
}

}  // namespace

uint64_t renewal_threshold(const Session& s, uint64_t margin) {
  uint64_t lifetime = s.expires_at >= s.issued_at ? s.expires_at - s.issued_at : 0;
  return std::min(lifetime / 2, margin);
}

bool renewal_due(const Session& s, uint64_t threshold, uint64_t now) {
  return s.expires_at <= saturating_add(now, threshold);
}

uint64_t later_look_threshold(const Session& s, uint64_t first_threshold, uint64_t margin) {
  return std::min(first_threshold, renewal_threshold(s, margin));
}

Result<FreshSession> fresh_session(const std::optional<std::string>& gateway_text, uint64_t margin) {
  auto fresh = look_and_renew(gateway_text, margin);
  // A token stored before answers were checked, or edited by hand, could carry a line break
  // into a header (a second request) or into the helper's one line of output.
  if (fresh && fresh->session.jwt.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return failure(
        with_login_fix(fmt::format("the stored session for {} holds an unusable token", fresh->origin), fresh->origin));
  return fresh;
}

}  // namespace velmora
