#include "lib/store/session_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/login_fix.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/os/signal_hold.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_lock.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/gateway_choice.hpp"
#include "lib/store/secure_store.hpp"
#include "lib/store/store_files.hpp"

namespace velmora {

namespace {

std::string not_signed_in(const std::string& origin) {
  return with_login_fix(fmt::format("not signed in to {}", origin), origin);
}

// The session stored for `origin` in `credentials`, failing as not signed in when there is none.
Result<Session> stored_in(const Credentials& credentials, const std::string& origin) {
  auto loaded = VELMORA_TRY(load_session(credentials, origin));
  if (!loaded) return failure(not_signed_in(origin));
  return std::move(*loaded);
}

// The quick look: credentials.json read without building every slot of a large file. nullopt
// when the quick reader is unsure (or the file changed under it): look in full instead.
std::optional<Result<FoundSession>> quick_look(const std::string& home,
                                               const std::optional<std::string>& gateway_text) {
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
  if (from_file) return FoundSession{std::move(origin), std::move(*from_file)};
  auto stored = VELMORA_TRY(secure_store_read(service_name(), origin));
  if (!stored) return failure(not_signed_in(origin));
  return FoundSession{std::move(origin), std::move(*stored)};
}

Result<FoundSession> full_look(const std::string& home, const std::optional<std::string>& gateway_text) {
  auto credentials = VELMORA_TRY(open_credentials(home));
  auto origin = VELMORA_TRY(select_gateway(gateway_text, credentials));
  auto loaded = VELMORA_TRY(stored_in(credentials, origin));
  return FoundSession{std::move(origin), std::move(loaded)};
}

// Fails when the session must go to the secure store with no fallback (keyring storage is
// demanded and `origin` has no session kept in the file, or `origin`'s session is kept in the
// secure store and the file is not asked for) and no secure store answers.
Result<void> check_session_destination(const Credentials& credentials, const std::string& origin) {
  auto slot = credentials.sessions.find(origin);
  const bool in_file = slot != credentials.sessions.end() && slot->second.kind == SlotKind::file;
  const bool in_store = slot != credentials.sessions.end() && slot->second.kind == SlotKind::keyring;
  if (in_file || credentials.mode == SlotKind::file) return {};
  if (credentials.mode != SlotKind::keyring && !in_store) return {};
  auto probe = secure_store_probe();
  if (probe) return {};
  Error error = probe.error();
  if (credentials.mode == SlotKind::keyring)
    error.message = fmt::format("VELMORA_STORAGE=keyring, but no OS secure store is reachable: {}", error.message);
  else
    error.message = fmt::format("the session for {} is kept in the OS secure store, which is not reachable: {}", origin,
                                error.message);
  // The hint names this gateway's way out: a sign-in that keeps the session in the file.
  if (in_store) error.subject = origin;
  return std::unexpected(std::move(error));
}

// A home where the session cannot be saved would fail only once the user has signed in. Makes
// what is missing of `home`, creates and removes the temporary file that a save writes first,
// then removes the directories it made, so that a sign-in that ends early leaves nothing
// behind. Fails with the text the save would give, which names the path.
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
    // With the room the save will need: a full home fails here, not after the approval.
    checked = check_save_start(credentials_file_in(home));
  }
  for (const auto& dir : std::views::reverse(made)) ::rmdir(dir.c_str());
  return checked;
}

}  // namespace

SessionStore::SessionStore() : m_home(home_dir()) {}

SessionStore::SessionStore(std::string home) : m_home(std::move(home)) {}

std::string SessionStore::file_path() const { return credentials_file_in(m_home); }

Result<FoundSession> SessionStore::look(const std::optional<std::string>& gateway_text, const char** how) const {
  auto found = quick_look(m_home, gateway_text);
  if (how) *how = "quick look";
  if (!found) {
    found = full_look(m_home, gateway_text);
    if (how) *how = "full look";
  }
  return std::move(*found);
}

std::optional<Session> SessionStore::stored(const std::string& origin) const {
  auto found = look(origin);
  if (!found) return std::nullopt;
  return std::move(found->session);
}

Result<std::optional<std::string>> SessionStore::without_session(const std::optional<std::string>& gateway_text) const {
  // A first look that builds no session.
  if (auto quick = quick_credentials(m_home)) {
    auto origin = VELMORA_TRY(select_gateway(gateway_text, quick->path, quick->current, std::nullopt));
    if (!find_quick_entry(quick->entries, origin) && quick->intact()) return std::optional(std::move(origin));
    return std::nullopt;
  }
  auto credentials = VELMORA_TRY(open_credentials(m_home));
  auto origin = VELMORA_TRY(select_gateway(gateway_text, credentials));
  if (!credentials.sessions.contains(origin)) return std::optional(std::move(origin));
  velmora::drop_without_freeing(std::move(credentials));
  return std::nullopt;
}

Result<Credentials> SessionStore::read_all() const { return open_credentials(m_home); }

Result<std::optional<Session>> SessionStore::session_in(const Credentials& all, const std::string& origin) {
  return load_session(all, origin);
}

std::string SessionStore::unreadable_message(const Credentials& all) { return unreadable_credentials_message(all); }

void SessionStore::drop_without_freeing(Credentials&& all) { velmora::drop_without_freeing(std::move(all)); }

Result<void> SessionStore::check_ready_for_sign_in(const std::string& origin) const {
  auto credentials = VELMORA_TRY(open_credentials(m_home));
  VELMORA_TRY(check_session_destination(credentials, origin));
  return check_home_writable(m_home);
}

Result<SignedIn> SessionStore::keep_signed_in(const std::string& origin, const Session& session) const {
  SignedIn signed_in;
  // Released after the lock: a signal from the change on waits for the save.
  std::optional<SignalHold> hold;
  VELMORA_TRY(update_credentials(
      m_home,
      [&](Credentials& now) -> Result<bool> {
        hold.emplace();
        signed_in.outcome = VELMORA_TRY(store_session(now, origin, session));
        set_current(now, origin);
        return true;
      },
      &signed_in.left));
  return signed_in;
}

Result<SignedOut> SessionStore::sign_out(const std::optional<std::string>& gateway_text) const {
  SignedOut out;
  // A keyring entry deleted must not outlive its slot: signals wait for the save and the lock's
  // release.
  std::optional<SignalHold> hold;
  VELMORA_TRY(update_credentials(m_home, [&](Credentials& c) -> Result<bool> {
    hold.emplace();
    out.origin = VELMORA_TRY(select_gateway(gateway_text, c));
    const bool was_current = c.current == out.origin;
    out.had_session = VELMORA_TRY(remove_session(c, out.origin));
    if (was_current && c.current && *c.current != out.origin) out.now_current = c.current;
    // Nothing changed, so the file is left as it is.
    return out.had_session;
  }));
  return out;
}

Result<size_t> SessionStore::sign_out_all() const {
  size_t removed = 0;
  std::optional<SignalHold> hold;
  VELMORA_TRY(update_credentials(m_home, [&](Credentials& c) -> Result<bool> {
    hold.emplace();
    removed = VELMORA_TRY(remove_all_sessions(c));
    return true;
  }));
  return removed;
}

struct RenewalLock::State {
  std::string home;
  std::string origin;
  // Before the lock, so released after it: a held signal ends the run only once the lock is gone.
  std::optional<SignalHold> hold;
  LockWait wait;
  std::optional<Session> unsaved = {};
  // What the look under the lock read, and so where the renewal is kept: the one slot of a file
  // that stands as a save writes it (most files: a renewal then costs about a copy of the file),
  // or else the credentials read in full.
  std::optional<SlotRewrite> rewrite = {};
  std::optional<Credentials> credentials = {};
  std::optional<PreparedSave> prepared = {};

  const std::string& path() const { return rewrite ? rewrite->path() : credentials->path; }

  // Whether the session goes to the secure store: a keyring slot, or one waiting to go back.
  bool for_secure_store() const {
    if (rewrite) return false;
    auto it = credentials->sessions.find(origin);
    return it != credentials->sessions.end() && (it->second.kind == SlotKind::keyring || it->second.keyring_pending);
  }
};

RenewalLock SessionStore::lock_for_renewal(const std::string& origin,
                                           const std::function<bool()>& no_longer_needed) const {
  auto state =
      std::make_unique<RenewalLock::State>(m_home, origin, std::nullopt, wait_for_lock(m_home, no_longer_needed));
  if (auto later = state->wait.unsaved.sessions.find(origin); later != state->wait.unsaved.sessions.end())
    state->unsaved = std::move(later->second);
  return RenewalLock(std::move(state));
}

RenewalLock::RenewalLock(std::unique_ptr<State> state) : m_state(std::move(state)) {}
RenewalLock::RenewalLock(RenewalLock&&) noexcept = default;
RenewalLock::~RenewalLock() = default;

bool RenewalLock::held() const { return m_state->wait.lock.has_value(); }
bool RenewalLock::not_needed() const { return m_state->wait.not_needed; }
const std::string& RenewalLock::problem() const { return m_state->wait.problem; }
const std::optional<Session>& RenewalLock::unsaved() const { return m_state->unsaved; }
const std::string& RenewalLock::unsaved_problem() const { return m_state->wait.unsaved.problem; }

Result<Session> RenewalLock::session() {
  State& s = *m_state;
  s.rewrite = SlotRewrite::open(s.home, s.origin);
  if (s.rewrite) return s.rewrite->session();
  s.credentials = VELMORA_TRY(open_credentials(s.home));
  return stored_in(*s.credentials, s.origin);
}

Result<void> RenewalLock::prepare_save() {
  State& s = *m_state;
  s.hold.emplace();
  s.prepared.emplace(VELMORA_TRY(velmora::prepare_save(s.path())));
  return {};
}

Result<void> RenewalLock::keep(const Session& from, const Session& renewed) {
  State& s = *m_state;
  PreparedSave prepared = std::move(*s.prepared);
  s.prepared.reset();
  // Before anything else (the secure store, the save), in one write: the refresh token it
  // replaced may already be void.
  keep_renewal(prepared, s.origin, renewed, *from.refresh_token, s.for_secure_store());
  Result<void> saved;
  if (s.rewrite) {
    saved = s.rewrite->save(renewed, std::move(prepared));
    // The records are rare: only then is the file read in full.
    if (saved && s.rewrite->has_pending_deletions()) {
      if (auto credentials = open_credentials(s.home); credentials) {
        delete_pending_entries(*credentials);
        velmora::drop_without_freeing(std::move(*credentials));
      }
    }
  } else {
    saved = save_renewed_session(*s.credentials, s.origin, renewed, std::move(prepared));
    if (saved) delete_pending_entries(*s.credentials);
    velmora::drop_without_freeing(std::move(*s.credentials));
    s.credentials.reset();
  }
  return saved;
}

Result<std::optional<Session>> RenewalLock::give_up(const Session& seen) {
  State& s = *m_state;
  auto credentials = VELMORA_TRY(open_credentials(s.home));
  auto stored = VELMORA_TRY(stored_in(credentials, s.origin));
  if (stored.refresh_token != seen.refresh_token || stored.expires_at != seen.expires_at)
    return std::optional(std::move(stored));
  VELMORA_TRY(remove_session(credentials, s.origin));
  VELMORA_TRY(save_credentials(credentials));
  delete_pending_entries(credentials);
  return std::nullopt;
}

}  // namespace velmora
