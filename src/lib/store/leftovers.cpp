#include "lib/store/leftovers.hpp"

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

#include "lib/os/fs.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_save.hpp"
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
  timespec written{};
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
    found.push_back(Leftover{std::move(path), credentials, gone, st.st_mtim});
  }
  ::closedir(dir);
  return found;
}

// Whether `a`, from a file written at `a_written`, is a later session than `b`, from one written
// at `b_written`: issued later, or the same moment for longer; at the same times with other
// tokens (two renewals within a second), the one written later. Saves are made under the lock,
// one after another, so the order of writing is the order of the renewals.
bool later_session(const Session& a, timespec a_written, const Session& b, timespec b_written) {
  if (a.issued_at != b.issued_at) return a.issued_at > b.issued_at;
  if (a.expires_at != b.expires_at) return a.expires_at > b.expires_at;
  if (a.jwt == b.jwt && a.refresh_token == b.refresh_token) return false;
  return std::tie(a_written.tv_sec, a_written.tv_nsec) > std::tie(b_written.tv_sec, b_written.tv_nsec);
}

struct LeftSession {
  Session session;
  timespec written{};
};

// The latest file session of each gateway in the complete credentials files among `leftovers`.
// A file cut short does not read as one, so a save killed halfway offers nothing.
std::map<std::string, LeftSession> left_sessions(const std::vector<Leftover>& leftovers) {
  std::map<std::string, LeftSession> latest;
  for (const auto& leftover : leftovers) {
    if (!leftover.credentials) continue;
    auto text = read_text_file(leftover.path);
    if (!text || !*text) continue;
    auto content = read_credentials_text(**text);
    if (!content) continue;
    for (auto& [gateway, slot] : content->sessions) {
      if (slot.kind != SlotKind::file || !slot.session) continue;
      auto it = latest.find(gateway);
      if (it == latest.end() || later_session(*slot.session, leftover.written, it->second.session, it->second.written))
        latest.insert_or_assign(gateway, LeftSession{std::move(*slot.session), leftover.written});
    }
  }
  return latest;
}

// Puts into credentials.json each of `left` that is later than the file slot stored for its
// gateway. A gateway with no file slot there (removed or signed in anew since) is left alone.
// Gives those it could not save, with the save's failure (none when saved or nothing was
// later); nullopt when credentials.json could not be read whole.
std::optional<UntakenSessions> take_later_sessions(const std::string& home,
                                                   const std::map<std::string, LeftSession>& left) {
  auto credentials = open_credentials(home);
  if (!credentials || credentials->load_problem) return std::nullopt;
  struct stat st {};
  const timespec stored_written = ::stat(credentials->path.c_str(), &st) == 0 ? st.st_mtim : timespec{};
  UntakenSessions taken;
  for (const auto& [gateway, found] : left) {
    auto it = credentials->sessions.find(gateway);
    if (it == credentials->sessions.end() || it->second.kind != SlotKind::file || !it->second.session) continue;
    if (!later_session(found.session, found.written, *it->second.session, stored_written)) continue;
    it->second.session = found.session;
    taken.sessions.insert_or_assign(gateway, found.session);
    trace("credentials.lock: taking the session for {} that an ended run could not save", gateway);
  }
  if (taken.sessions.empty()) return taken;
  auto saved = save_credentials(*credentials);
  if (saved) return UntakenSessions{};
  taken.problem = std::move(saved.error().message);
  trace("credentials.lock: the sessions that ended runs left could not be saved ({}); their files are kept",
        taken.problem);
  return taken;
}

}  // namespace

UntakenSessions adopt_leftovers(const std::string& home) {
  const auto leftovers = find_leftovers(home);
  if (leftovers.empty()) return {};
  const auto left = left_sessions(leftovers);
  if (!left.empty()) {
    auto taken = take_later_sessions(home, left);
    // Every leftover stays while what it holds is not saved elsewhere.
    if (!taken) return {};
    if (!taken->sessions.empty()) return std::move(*taken);
  }
  for (const auto& leftover : leftovers)
    if (leftover.run_gone) ::unlink(leftover.path.c_str());
  return {};
}

}  // namespace velmora
