#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/store/session.hpp"
#include "lib/store/slot.hpp"

namespace velmora {

// A gateway and its session, as a look at the store found them.
struct FoundSession {
  std::string origin;
  Session session;
};

// What a sign-in's store came to: where the session went, and the older secure-store entries
// that could not be removed yet (gateway → why).
struct SignedIn {
  StoreOutcome outcome;
  PendingLeft left;
};

// What a sign-out of one gateway did.
struct SignedOut {
  std::string origin;
  bool had_session = false;
  // The gateway that became current in place of the one signed out of, if any.
  std::optional<std::string> now_current;
};

class RenewalLock;

// The sessions of one home: credentials.json, and the OS secure store for the slots kept there.
// Callers say what they want (a look, a sign-in kept, a sign-out, a renewal under the lock); how
// the file is read (the quick reader, the full one, the one-slot rewrite), where a session is
// kept, the lock, what failed saves left and the files' names stay in here.
class SessionStore {
 public:
  // The store of VELMORA_HOME (else ~/.velmora).
  SessionStore();
  explicit SessionStore(std::string home);

  // credentials.json, for messages.
  std::string file_path() const;

  // Without the lock: the gateway that `gateway_text` names, else ANTHROPIC_BASE_URL, else the
  // current one, and its session. Fails with "not signed in to {origin} — run: velmora login
  // {origin}" when it has none. `how` says which reader answered ("quick look", "full look").
  [[nodiscard]] Result<FoundSession> look(const std::optional<std::string>& gateway_text,
                                          const char** how = nullptr) const;

  // The session stored for `origin` now; nullopt when there is none or no look can tell.
  std::optional<Session> stored(const std::string& origin) const;

  // The gateway selected as look() selects it, when it has no slot; nullopt when it has one.
  // Reads no secure-store entry.
  [[nodiscard]] Result<std::optional<std::string>> without_session(
      const std::optional<std::string>& gateway_text) const;

  // Everything, read in full, for a person's view (status, the list of gateways). An
  // unreadable file is a load problem in it, not a failure.
  [[nodiscard]] Result<Credentials> read_all() const;

  // `origin`'s session in `all`, wherever it is kept; nullopt when there is none.
  [[nodiscard]] static Result<std::optional<Session>> session_in(const Credentials& all, const std::string& origin);

  // "{path}: {load problem} — run: velmora login <gateway-url>".
  static std::string unreadable_message(const Credentials& all);

  // Keeps `all` until the process ends instead of freeing it now: with many sessions, freeing
  // them one by one costs more than the whole exit, and the run's answer waits for it.
  static void drop_without_freeing(Credentials&& all);

  // Before a sign-in asks the user anything: fails when `origin`'s session would have nowhere to
  // go (no secure store answers where it must go there) or the home cannot take a save. Leaves
  // nothing behind.
  [[nodiscard]] Result<void> check_ready_for_sign_in(const std::string& origin) const;

  // Stores a signed-in session for `origin` and makes it the current gateway, on a fresh read
  // under the lock: what other runs changed meanwhile is kept. Signals wait for the save.
  [[nodiscard]] Result<SignedIn> keep_signed_in(const std::string& origin, const Session& session) const;

  // Forgets the gateway selected as look() selects it, under the lock; the file is left as it
  // is when it had no session. Signals wait for the save.
  [[nodiscard]] Result<SignedOut> sign_out(const std::optional<std::string>& gateway_text) const;
  // Forgets every gateway; gives how many there were.
  [[nodiscard]] Result<size_t> sign_out_all() const;

  // Waits for the lock for a renewal of `origin`, asking `no_longer_needed` before each wait
  // (true: another run renewed meanwhile, stop waiting).
  [[nodiscard]] RenewalLock lock_for_renewal(const std::string& origin,
                                             const std::function<bool()>& no_longer_needed) const;

 private:
  std::string m_home;
};

// A renewal's hold on the store, from the wait for the lock to its release: what was read under
// the lock, the save made ready before the request and the signals held until the release.
class RenewalLock {
 public:
  RenewalLock(RenewalLock&&) noexcept;
  RenewalLock& operator=(RenewalLock&&) = delete;
  ~RenewalLock();

  bool held() const;
  bool not_needed() const;  // no_longer_needed said so while waiting
  // Why there is no lock: "{lock path}: {reason}". Empty when held or not needed.
  const std::string& problem() const;

  // With the lock: a later session that an ended run left for this gateway and that could not
  // be saved (the stored one may be void already), and the save's failure.
  const std::optional<Session>& unsaved() const;
  const std::string& unsaved_problem() const;

  // The session stored for the gateway, read under the lock. Fails when there is none.
  [[nodiscard]] Result<Session> session();

  // Holds signals until the lock is released and makes the save ready: the answer to a refresh
  // must be kept once it is asked for, so without this nothing is sent.
  [[nodiscard]] Result<void> prepare_save();

  // Keeps `renewed`, renewed from the session read: first where the next run finds it if this one
  // ends, in one write, then in its slot. Once saved, the secure-store entries recorded for
  // deletion are deleted where the store answers.
  [[nodiscard]] Result<void> keep(const Session& from, const Session& renewed);

  // Removes the session `seen`, unless another run has replaced it meanwhile: gives the newer
  // session then, else nullopt once removed.
  [[nodiscard]] Result<std::optional<Session>> give_up(const Session& seen);

 private:
  friend class SessionStore;
  struct State;
  explicit RenewalLock(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace velmora
