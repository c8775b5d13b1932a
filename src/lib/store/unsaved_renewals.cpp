#include "lib/store/unsaved_renewals.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/json.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/secure_store.hpp"
#include "lib/store/session.hpp"
#include "lib/store/slot.hpp"

namespace velmora {

namespace {

// A temporary file that a run of ours left in the home: ".{stem}.{pid}.tmp", or with a random
// part before ".tmp".
struct Leftover {
  std::string path;
  bool credentials = false;
  bool run_gone = false;  // the process named in it no longer exists
};

// The process id in the name of a leftover of `stem` (".credentials."), or 0 when it is none.
pid_t leftover_pid(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || !name.ends_with(".tmp") || name.size() < stem.size() + 5) return 0;
  const std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - 4);
  const size_t dot = middle.find('.');
  const std::string_view pid_text = middle.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view random = middle.substr(dot + 1);
    if (random.size() != 16 || random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return 0;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  return ec == std::errc() && end == pid_text.data() + pid_text.size() && pid > 0 ? pid : 0;
}

std::vector<Leftover> find_leftovers(const std::string& home) {
  std::vector<Leftover> found;
  DIR* dir = ::opendir(home.empty() ? "." : home.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const bool credentials = name.starts_with(".credentials.");
    const pid_t pid = leftover_pid(name, credentials ? ".credentials." : ".settings.");
    if (pid == 0 || pid == ::getpid()) continue;
    std::string path = join_path(home, name);
    struct stat st {};
    // Only plain files of this user's: anything else was not left by a run of ours.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    found.push_back(Leftover{std::move(path), credentials, gone});
  }
  ::closedir(dir);
  return found;
}

// A renewed session that an ended run kept before its save (keep_renewal): its slot, and the
// refresh token of the session it renewed.
struct LeftRenewal {
  Slot slot;
  std::string renewed_from;
  bool used = false;
};

// The file name of `path`, for the trace.
std::string_view name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// The renewals kept in `leftovers`, by gateway. A file that is not such a text (cut short, a save
// of an older version without the record of what it renewed, something else) offers nothing and
// is only traced: it is never taken on the strength of its times alone.
std::map<std::string, std::vector<LeftRenewal>> left_renewals(const std::vector<Leftover>& leftovers) {
  std::map<std::string, std::vector<LeftRenewal>> found;
  for (const auto& leftover : leftovers) {
    if (!leftover.credentials) continue;
    auto text = read_text_file(leftover.path);
    if (!text || !*text) continue;
    // A run that ended between the write and the cut of a reserve written as zeros left them
    // after the text.
    std::string_view whole(**text);
    whole = whole.substr(0, whole.find_last_not_of('\0') + 1);
    if (whole.empty()) continue;
    // One parse: the slots as the reader takes them, and the member only leftovers have.
    auto parsed = read_json(whole);
    auto content = parsed ? read_credentials_parsed(*parsed) : std::unexpected(parsed.error());
    if (!content || !parsed) {
      // The reader's message is left out: it may quote the text, which holds tokens.
      trace("credentials.lock: {} is not a complete credentials text; it is ignored", name_of(leftover.path));
      continue;
    }
    const Json& top = parsed->value;
    auto sessions = top.find("sessions");
    if (sessions == top.end()) continue;
    for (auto& [gateway, slot] : content->sessions) {
      if (slot.kind != SlotKind::file || !slot.session) continue;
      auto member_it = sessions->find(gateway);
      if (member_it == sessions->end()) continue;
      const Json& member = *member_it;
      auto from = member.find("renewed_from");
      if (from == member.end()) continue;
      if (!from->is_string()) {
        trace("credentials.lock: the slot for {} in {} does not say what it renewed; it is ignored", gateway,
              name_of(leftover.path));
        continue;
      }
      found[gateway].push_back(LeftRenewal{std::move(slot), from->get<std::string>()});
    }
  }
  return found;
}

// The session stored for `gateway` as the renewals are judged against it: nullopt when it
// cannot be read now (the secure store does not answer), and then nothing of it is decided.
std::optional<Session> stored_for(const Credentials& credentials, const std::string& gateway, const Slot& slot) {
  if (slot.kind == SlotKind::file) return slot.session;
  auto read = secure_store_read(credentials.service, gateway);
  if (read && *read) return std::move(**read);
  trace(
      "credentials.lock: the session for {} could not be read from the OS secure store; what ended runs left for "
      "it is kept",
      gateway);
  return std::nullopt;
}

// The latest of `renewals` that renews `from` one step: made from its refresh token, and,
// where the gateway kept the refresh token, with a later end (the same refresh token is no
// proof of order). All that renew the same token are used up, so none is taken twice.
LeftRenewal* next_renewal(std::vector<LeftRenewal>& renewals, const Session& from) {
  LeftRenewal* next = nullptr;
  for (auto& r : renewals) {
    if (r.used || r.renewed_from != from.refresh_token) continue;
    r.used = true;
    const Session& s = *r.slot.session;
    if (s == from || (s.refresh_token == from.refresh_token && s.expires_at <= from.expires_at)) continue;
    if (!next ||
        std::tie(s.issued_at, s.expires_at) > std::tie(next->slot.session->issued_at, next->slot.session->expires_at))
      next = &r;
  }
  return next;
}

// What taking the renewals came to.
struct Taken {
  UnsavedRenewals unsaved;  // those that could not be saved, with the save's failure
  bool keep_all = false;    // some stored session could not be judged: every leftover stays
};

// Puts into credentials.json, for each gateway, the end of the chain of renewals that starts at
// its stored session, whatever kind of slot holds it: each step the renewal of the one before,
// by its refresh token, never by times alone, so that nothing goes back to an older session.
// nullopt when credentials.json could not be read whole.
std::optional<Taken> take_renewals(const std::string& home, std::map<std::string, std::vector<LeftRenewal>>& left) {
  auto credentials = open_credentials(home);
  if (!credentials || credentials->load_problem) return std::nullopt;
  Taken taken;
  for (auto& [gateway, renewals] : left) {
    auto it = credentials->sessions.find(gateway);
    // Removed or never here: what was left for it has nothing to renew.
    if (it == credentials->sessions.end()) continue;
    const Slot& slot = it->second;
    auto stored = stored_for(*credentials, gateway, slot);
    if (!stored) {
      taken.keep_all = true;
      continue;
    }
    if (!stored->refresh_token) continue;
    const LeftRenewal* last = nullptr;
    Session at = *stored;
    for (LeftRenewal* next; at.refresh_token && (next = next_renewal(renewals, at));) {
      last = next;
      at = *next->slot.session;
    }
    if (!last) continue;
    // A session that belongs in the secure store waits in the file until a renewal puts it there.
    const bool pending = last->slot.keyring_pending || slot.kind == SlotKind::keyring || slot.keyring_pending;
    it->second = Slot{SlotKind::file, at, pending};
    taken.unsaved.sessions.insert_or_assign(gateway, at);
    trace("credentials.lock: taking the session for {} that an ended run could not save", gateway);
  }
  if (taken.unsaved.sessions.empty()) return taken;
  auto saved = save_credentials(*credentials);
  if (saved) {
    taken.unsaved = {};
    return taken;
  }
  taken.unsaved.problem = std::move(saved.error().message);
  trace("credentials.lock: the sessions that ended runs left could not be saved ({}); their files are kept",
        taken.unsaved.problem);
  return taken;
}

}  // namespace

UnsavedRenewals adopt_unsaved_renewals(const std::string& home) {
  const auto leftovers = find_leftovers(home);
  if (leftovers.empty()) return {};
  auto left = left_renewals(leftovers);
  if (!left.empty()) {
    auto taken = take_renewals(home, left);
    // Every leftover stays while what it holds is not saved elsewhere.
    if (!taken || taken->keep_all) return {};
    if (!taken->unsaved.sessions.empty()) return std::move(taken->unsaved);
  }
  for (const auto& leftover : leftovers)
    if (leftover.run_gone) ::unlink(leftover.path.c_str());
  return {};
}

}  // namespace velmora
