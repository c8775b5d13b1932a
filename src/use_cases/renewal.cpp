#include "use_cases/renewal.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "gateway/http.hpp"
#include "gateway/refresh_grant.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/login_fix.hpp"
#include "lib/base/output.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/session_store.hpp"

namespace velmora {

namespace {

bool is_due(const Session& s, uint64_t threshold) { return renewal_due(s, threshold, now_secs()); }

// The looks after the first: a session renewed meanwhile is judged by later_look_threshold.
bool is_due_again(const Session& s, uint64_t first_threshold, uint64_t margin) {
  return is_due(s, later_look_threshold(s, first_threshold, margin));
}

// Gives up the session `seen` with `message`, unless another run has replaced it meanwhile: a
// run of an older version, which takes no lock, may already hold a rotated refresh token, and
// removing its session would lose it. Gives the newer session when there is one.
Result<Session> give_up_session(RenewalLock& lock, const Session& seen, std::string message) {
  auto newer = VELMORA_TRY(lock.give_up(seen));
  if (newer) return std::move(*newer);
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
void trace_outcome(const RefreshAnswer& attempt, const FreshSession* renewed) {
  if (!trace_enabled()) return;
  if (renewed) {
    const Session& s = renewed->session;
    trace("renewal: renewed, expires_at {}, lifetime {} s, refresh token {}", trace_epoch(s.expires_at),
          s.expires_at >= s.issued_at ? s.expires_at - s.issued_at : 0,
          attempt.tokens.refresh_token ? "rotated" : "kept");
  } else if (attempt.kind == RefreshAnswer::Kind::refused) {
    trace("renewal: refused by the gateway ({}), the session is given up", attempt.text);
  } else {
    trace("renewal: failed: {}", attempt.text);
  }
}

// How the wait for credentials.lock ended, as the debug trace shows it.
void trace_lock_wait(const RenewalLock& wait, TraceClock::time_point started) {
  if (!trace_enabled()) return;
  const char* outcome = wait.held()         ? "taken"
                        : wait.not_needed() ? "not needed, another run renewed the session"
                                            : "not had, so no refresh is sent";
  trace("credentials.lock: {} after {} ms{}{}", outcome, trace_ms_since(started), wait.problem().empty() ? "" : ": ",
        wait.problem());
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

// Keeps the new refresh token of an answer that could not be read whole, with the current access
// token and its times: the next due run renews with it, not with the one sent, which the gateway
// may refuse as reused. A save that fails keeps it in its temporary file for the next run.
Session keep_rotated(RenewalLock& lock, Session current, std::string rotated) {
  const Session sent = current;
  current.refresh_token = std::move(rotated);
  auto saved = lock.keep(sent, current);
  if (saved)
    trace("renewal: the new refresh token of the answer is kept with the current access token");
  else
    trace("renewal: the new refresh token of the answer could not be saved: {}", saved.error().message);
  return current;
}

// Keeps the renewed session. The tokens it replaced may already be void at the gateway, so a
// failure here does not fail the run: the new token is valid and is used, with a warning.
FreshSession keep_renewed(RenewalLock& lock, const std::string& origin, const Session& current, const Tokens& tokens) {
  Session renewed = tokens_to_session(tokens, current.token_endpoint, now_secs());
  if (!renewed.refresh_token) renewed.refresh_token = current.refresh_token;
  auto saved = lock.keep(current, renewed);
  if (!saved)
    print_err(velmora_line(
        fmt::format("could not save the renewed session ({}); using the new token", saved.error().message)));
  return FreshSession{origin, std::move(renewed)};
}

// Sends the refresh for `current`, due and read under `lock`, and acts on the answer: keeps
// renewed tokens, gives up a refused session, and otherwise goes on with `current` while it is
// valid.
Result<FreshSession> send_refresh(RenewalLock& lock, const std::string& origin, Session current) {
  if (!current.refresh_token) {
    auto newer = VELMORA_TRY(give_up_session(
        lock, current,
        with_login_fix(fmt::format("the session for {} has ended and had no refresh token", origin), origin)));
    return FreshSession{origin, std::move(newer)};
  }

  // The answer must be kept once it is asked for: a rotated refresh token that cannot be saved
  // ends the session. So the save is made ready first, and without it nothing is sent; and a
  // signal cannot end the run between the request and the save.
  if (auto prepared = lock.prepare_save(); !prepared)
    return keep_current(origin, std::move(current), prepared.error().message);

  GatewayHandle handle = new_gateway_handle(origin);
  RefreshAnswer attempt = request_refresh(handle, current);
  switch (attempt.kind) {
    case RefreshAnswer::Kind::renewed: {
      auto kept = keep_renewed(lock, origin, current, attempt.tokens);
      trace_outcome(attempt, &kept);
      return kept;
    }
    case RefreshAnswer::Kind::refused: {
      trace_outcome(attempt, nullptr);
      auto newer = VELMORA_TRY(give_up_session(
          lock, current,
          with_login_fix(fmt::format("the session for {} could not be renewed ({})", origin, attempt.text), origin)));
      return FreshSession{origin, std::move(newer)};
    }
    case RefreshAnswer::Kind::soft:
      trace_outcome(attempt, nullptr);
      if (attempt.rotated) current = keep_rotated(lock, std::move(current), std::move(*attempt.rotated));
      break;
  }
  return keep_current(origin, std::move(current), attempt.text, attempt.failed);
}

// A later session that an ended run left and that could not be saved into credentials.json:
// the newest refresh token is only there, and the stored one may be void already, so sending it
// would end the session. Nothing is sent: the later session serves while it can, and its file
// stays for a run that can save it.
Result<FreshSession> use_unsaved(const std::string& origin, Session left, const std::string& problem,
                                 uint64_t threshold, uint64_t margin) {
  trace_decision("left by an ended run", left, later_look_threshold(left, threshold, margin));
  if (!is_due_again(left, threshold, margin)) return FreshSession{origin, std::move(left)};
  return keep_current(origin, std::move(left), problem);
}

// The second look and the renewal, under the credentials lock: a waiter never sends a refresh
// while another run holds it, and runs that queue behind a renewal use its result.
Result<FreshSession> renew_under_lock(const SessionStore& store, const std::string& origin, const Session& seen,
                                      uint64_t threshold, uint64_t margin) {
  auto due = [&](const Session& s) { return is_due_again(s, threshold, margin); };
  std::optional<Session> renewed_meanwhile;
  const auto lock_started = trace_start();
  RenewalLock lock = store.lock_for_renewal(origin, [&] {
    auto s = store.stored(origin);
    if (!s || due(*s)) return false;
    renewed_meanwhile = std::move(*s);
    return true;
  });
  trace_lock_wait(lock, lock_started);
  if (lock.not_needed()) return FreshSession{origin, std::move(*renewed_meanwhile)};
  if (!lock.held()) {
    // Without the lock no refresh is sent: another run's may be in flight.
    auto now_stored = store.stored(origin);
    if (now_stored && !due(*now_stored)) return FreshSession{origin, std::move(*now_stored)};
    return keep_current(origin, now_stored ? *now_stored : seen, lock.problem());
  }

  if (lock.unsaved()) return use_unsaved(origin, *lock.unsaved(), lock.unsaved_problem(), threshold, margin);

  // Another run may have renewed, replaced or removed the session while this one waited.
  auto current = VELMORA_TRY(lock.session());
  trace_decision("under the lock", current, later_look_threshold(current, threshold, margin));
  if (!due(current)) return FreshSession{origin, std::move(current)};
  return send_refresh(lock, origin, std::move(current));
}

Result<FreshSession> look_and_renew(const std::optional<std::string>& gateway_text, uint64_t margin) {
  const SessionStore store;
  const char* how = nullptr;
  auto found = VELMORA_TRY(store.look(gateway_text, &how));
  // The threshold comes from the session as first loaded; a later look may only lower it.
  const uint64_t threshold = renewal_threshold(found.session, margin);
  trace_decision(how, found.session, threshold);
  // The common path: no lock, no request, no write.
  if (!is_due(found.session, threshold)) return FreshSession{std::move(found.origin), std::move(found.session)};
  return renew_under_lock(store, found.origin, found.session, threshold, margin);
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
