/*
 * Keeps one session per gateway: a JSON file lists the gateways, and each session itself sits
 * either in that file or in the OS secure store. Opening reads the file into a Credentials value;
 * storing and removing change that value and, for keyring slots, the secure store at once, but the
 * file changes only when the value is saved. A file that is read but cannot be parsed does not
 * fail the opening: its problem travels with the value and blocks loading until a session is
 * stored or all are removed. The lock is a separate file that callers take themselves around such
 * work.
 */
#include "lib/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/fs.hpp"
#include "lib/fs_watch.hpp"
#include "lib/json.hpp"
#include "lib/secure_store.hpp"
#include "lib/trace.hpp"

namespace velmora {

namespace {

// A variable set to the empty string counts as unset.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

Result<StorageMode> storage_mode_from_env() {
  const char* v = env_value("VELMORA_STORAGE");
  // A value that is not UTF-8 is treated as unset, so the failure message below only ever quotes
  // well-formed text.
  if (!v || !is_valid_utf8(v)) return StorageMode::unset;
  std::string_view value(v);
  if (value == "keyring") return StorageMode::keyring;
  if (value == "file") return StorageMode::file;
  return failure(fmt::format("VELMORA_STORAGE={}: expected keyring or file", value));
}

// One reference token of a JSON pointer.
std::string pointer_token(std::string_view key) {
  // Both `~` and `/` have a meaning in a pointer, so a key holding them must be escaped: "a/b~c"
  // becomes "a~1b~0c".
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string duplicate_message(const JsonDuplicate& d) {
  return fmt::format("duplicate field `{}` at line {} column {}", d.key, d.at.line, d.at.column);
}

// The first repeat of one of `names` directly inside the object at `pointer`.
const JsonDuplicate* find_duplicate(const std::vector<JsonDuplicate>& duplicates,
                                    std::string_view pointer,
                                    std::initializer_list<std::string_view> names) {
  // Only the given names count, so a repeated member that nobody reads is not a fault. Matching
  // the parent exactly leaves out repeats in nested objects.
  for (const auto& d : duplicates) {
    if (d.parent != pointer) continue;
    for (auto name : names)
      if (d.key == name) return &d;
  }
  return nullptr;
}

// Turns one entry under "sessions" into a slot. `pointer` must be the entry's escaped JSON
// pointer, since repeats are matched by it; they have to be looked up separately because the
// parsed value no longer shows them.
Result<Slot> read_slot(const Json& value, const std::vector<JsonDuplicate>& duplicates,
                       const std::string& pointer) {
  if (!value.is_object()) return failure(json_type_mismatch(value, "a map"));
  if (const auto* d = find_duplicate(duplicates, pointer, {"storage"})) return failure(duplicate_message(*d));
  auto storage = value.find("storage");
  if (storage == value.end()) return failure("missing field `storage`");
  if (!storage->is_string()) return failure(json_type_mismatch(*storage, "a string"));
  const auto& kind = storage->get_ref<const std::string&>();
  // Other members of a keyring entry are ignored: the session is fetched from the secure store
  // when it is loaded.
  if (kind == "keyring") return Slot{SlotKind::keyring, std::nullopt};
  if (kind == "file") {
    // The session's fields stand beside "storage" in the same object, so the whole entry is handed
    // on.
    auto session = session_from_parsed(value, duplicates, pointer);
    if (!session) return std::unexpected(session.error());
    return Slot{SlotKind::file, std::move(*session)};
  }
  return failure(fmt::format("unknown variant `{}`, expected `keyring` or `file`", kind));
}

// Where a gateway's session is, as the debug trace says it.
const char* slot_place(const Slot* slot) {
  if (!slot) return "none";
  return slot->kind == SlotKind::file ? "in the file" : "in the OS secure store";
}

// Call this after the gateway has left `sessions`, or it could be chosen again. The last remaining
// gateway in map order takes over: with a, b and c stored and b current, removing b makes c
// current. A current gateway other than `gateway` is left alone.
void move_current_off(Credentials& credentials, const std::string& gateway) {
  if (credentials.current != gateway) return;
  if (credentials.sessions.empty())
    credentials.current.reset();
  else
    credentials.current = credentials.sessions.rbegin()->first;
}

}  // namespace

Result<CredentialsContent> read_credentials_text(std::string_view text) {
  // Any fault makes all of it unusable.
  auto parsed = read_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& top = parsed->value;
  const auto& duplicates = parsed->duplicates;
  if (!top.is_object()) return failure(json_type_mismatch(top, "a map"));
  // The empty pointer names the top-level object.
  if (const auto* d = find_duplicate(duplicates, "", {"current", "sessions"}))
    return failure(duplicate_message(*d));

  CredentialsContent content;
  // A missing "current" and a null one both mean that no gateway is current.
  if (auto it = top.find("current"); it != top.end() && !it->is_null()) {
    if (!it->is_string()) return failure(json_type_mismatch(*it, "a string"));
    content.current = it->get<std::string>();
  }
  if (auto it = top.find("sessions"); it != top.end()) {
    if (!it->is_object()) return failure(json_type_mismatch(*it, "a map"));
    // A gateway given twice is not a fault: the reader has already kept the later value.
    for (const auto& [gateway, slot_value] : it->items()) {
      // The gateway "a/b" gives "/sessions/a~1b"; unescaped, its slash would read as one more
      // level and repeats inside the entry would go unnoticed.
      auto slot = read_slot(slot_value, duplicates, "/sessions/" + pointer_token(gateway));
      if (!slot) return std::unexpected(slot.error());
      content.sessions.insert_or_assign(gateway, std::move(*slot));
    }
  }
  return content;
}

std::string storage_setting_text() {
  auto mode = storage_mode_from_env();
  // An invalid setting is described by its own error message, so this text can be shown in every
  // case.
  if (!mode) return mode.error().message;
  switch (*mode) {
    case StorageMode::keyring: return "VELMORA_STORAGE=keyring (the OS secure store only)";
    case StorageMode::file: return "VELMORA_STORAGE=file (the file only)";
    case StorageMode::unset: break;
  }
  return "VELMORA_STORAGE unset (the OS secure store, else the file)";
}

std::string home_dir() {
  if (const char* v = env_value("VELMORA_HOME")) return v;
  if (const char* v = env_value("XDG_CONFIG_HOME")) return join_path(v, "velmora");
  // Unlike the variables above, an unset and an empty HOME are told apart, though both give a path
  // relative to the working directory.
  const char* home = std::getenv("HOME");
  if (!home) return "./.config/velmora";
  if (!*home) return ".config/velmora";
  return join_path(join_path(home, ".config"), "velmora");
}

// Fails on an invalid storage setting or a file that cannot be read. A file that does not exist
// gives no sessions and no problem, while one with faulty content gives no sessions and
// `load_problem` set.
Result<Credentials> open_credentials(const std::string& home) {
  Credentials credentials;
  credentials.path = join_path(home, "credentials.json");
  credentials.service = service_name();
  auto mode = storage_mode_from_env();
  if (!mode) return std::unexpected(mode.error());
  credentials.mode = *mode;

  auto text = read_text_file(credentials.path);
  // Traced before the read result is checked, so the path is in the trace even when reading
  // failed.
  if (trace_enabled())
    trace("storage: {}; sessions listed in {}", storage_setting_text(), lossy_utf8(credentials.path));
  if (!text) return std::unexpected(text.error());
  if (!*text) return credentials;
  auto content = read_credentials_text(**text);
  if (!content) {
    credentials.load_problem = content.error().message;
    return credentials;
  }
  credentials.current = std::move(content->current);
  credentials.sessions = std::move(content->sessions);
  return credentials;
}

std::string unreadable_credentials_message(std::string_view path, std::string_view problem) {
  return fmt::format("{}: {} \u2014 run: velmora login <gateway-url>", lossy_utf8(path), problem);
}

std::string unreadable_credentials_message(const Credentials& credentials) {
  return unreadable_credentials_message(credentials.path, credentials.load_problem.value_or(""));
}

// Having no session for the gateway is a success holding nullopt; a failure means that it could
// not be determined. A file slot is answered from memory, a keyring slot by asking the secure
// store at each call.
Result<std::optional<Session>> load_session(const Credentials& credentials, const std::string& gateway) {
  if (credentials.load_problem) return failure(unreadable_credentials_message(credentials));
  auto it = credentials.sessions.find(gateway);
  trace("slot for {}: {}", gateway, slot_place(it == credentials.sessions.end() ? nullptr : &it->second));
  if (it == credentials.sessions.end()) return std::optional<Session>{};
  if (it->second.kind == SlotKind::file) return it->second.session;
  return secure_store_read(credentials.service, gateway);
}

Result<StoreOutcome> store_session(Credentials& credentials, const std::string& gateway,
                                   const Session& session) {
  bool in_file;
  bool fallback_allowed = false;
  // A gateway that already has a slot keeps its kind of storage whatever the mode says. The mode
  // decides for a new gateway only, and only the unset mode may fall back to the file.
  if (auto it = credentials.sessions.find(gateway); it != credentials.sessions.end()) {
    in_file = it->second.kind == SlotKind::file;
  } else {
    in_file = credentials.mode == StorageMode::file;
    fallback_allowed = credentials.mode == StorageMode::unset;
  }
  // From here load_session no longer refuses on account of the faulty file.
  credentials.load_problem.reset();

  if (in_file) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::file, session});
    return StoreOutcome{StoreKind::in_file, {}};
  }
  auto written = secure_store_write(credentials.service, gateway, session);
  if (written) {
    // The slot is only a marker, so the session's content does not go into the file.
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::keyring, std::nullopt});
    return StoreOutcome{StoreKind::in_secure_store, {}};
  }
  if (fallback_allowed) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::file, session});
    // The secure store's error goes along with the success, so the caller can say why the file was
    // used.
    return StoreOutcome{StoreKind::fallback, written.error().message};
  }
  // Passing the original error keeps its cause, such as a locked keyring. The slots are unchanged
  // on this path.
  return failure(fmt::format("could not store the session for {} in the OS secure store: {}", gateway,
                             written.error().message), written.error());
}

void set_current(Credentials& credentials, const std::string& gateway) {
  credentials.current = gateway;
}

// Returns whether the gateway had a slot; an unknown one is no failure. The slot is taken out
// first and put back if the secure store refuses the deletion, so a session still held there stays
// listed.
Result<bool> remove_session(Credentials& credentials, const std::string& gateway) {
  auto node = credentials.sessions.extract(gateway);
  if (node && node.mapped().kind == SlotKind::keyring) {
    auto deleted = secure_store_delete(credentials.service, gateway);
    if (!deleted) {
      credentials.sessions.insert(std::move(node));
      return std::unexpected(deleted.error());
    }
  }
  move_current_off(credentials, gateway);
  return !node.empty();
}

Result<size_t> remove_all_sessions(Credentials& credentials) {
  // The names are copied first because remove_session takes entries out of the map that would
  // otherwise be walked.
  std::vector<std::string> gateways;
  gateways.reserve(credentials.sessions.size());
  for (const auto& [gateway, slot] : credentials.sessions) gateways.push_back(gateway);
  for (const auto& gateway : gateways) {
    auto removed = remove_session(credentials, gateway);
    // Stops at the first failure: gateways already handled stay removed, and the rest, with
    // `current` and `load_problem`, are not reset.
    if (!removed) return std::unexpected(removed.error());
  }
  // Still needed after the loop, as `current` may name a gateway that had no slot.
  credentials.current.reset();
  credentials.load_problem.reset();
  return gateways.size();
}

std::string credentials_file_text(const Credentials& credentials) {
  Json top = Json::object();
  if (credentials.current) top["current"] = *credentials.current;
  Json sessions = Json::object();
  for (const auto& [gateway, slot] : credentials.sessions) {
    Json entry = Json::object();
    if (slot.kind == SlotKind::keyring) {
      entry["storage"] = "keyring";
    } else {
      entry["storage"] = "file";
      if (slot.session) {
        Json members = session_to_json_value(*slot.session);
        // Laid flat next to "storage", the shape read_slot expects back.
        for (const auto& [key, value] : members.items()) entry[key] = value;
      }
    }
    sessions[gateway] = std::move(entry);
  }
  top["sessions"] = std::move(sessions);
  return write_pretty(top);
}

// Writes the whole value over the file, so sessions another process saved since it was opened are
// lost unless the caller holds the lock from opening to saving.
Result<void> save_credentials(const Credentials& credentials) {
  std::string dir = parent_path(credentials.path);
  if (!dir.empty()) {
    auto made = create_directories(dir);
    if (!made) return made;
    // Only the directory itself: its parents may be shared with others.
    if (::chmod(dir.c_str(), 0700) != 0) return failure(os_error_text(dir, errno));
  }
  // The process id keeps two processes from writing to the same temporary file.
  std::string tmp = join_path(dir, fmt::format(".credentials.{}.tmp", ::getpid()));
  // Durable: without the flushes a crash soon after a save can leave an empty or partial file
  // and lose every session with its refresh token.
  return replace_file(credentials.path, tmp, credentials_file_text(credentials), 0600, credentials.path,
                      Durable::yes);
}

CredentialsLock::~CredentialsLock() {
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

std::optional<CredentialsLock> lock_credentials(const std::string& home, LockTimings timings) {
  return lock_credentials_unless(home, {}, timings).lock;
}

// Waits until the lock is taken, the time is up or `no_longer_needed` says so; the last case is
// marked by true in the result. A free lock is taken without asking the callback, and an empty
// callback is allowed.
LockWait lock_credentials_unless(const std::string& home, const std::function<bool()>& no_longer_needed,
                                 LockTimings timings) {
  if (create_directories(home)) ::chmod(home.c_str(), 0700);
  std::string path = join_path(home, "credentials.lock");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // O_EXCL makes testing and taking one step: of several processes only one can create the file.
    // Its existence is the lock, so the descriptor is closed at once and nothing is written.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return LockWait{CredentialsLock(std::move(path)), false};
    }
    // For any other error, such as a missing directory or no permission, waiting would not help.
    if (errno != EEXIST) return {};

    struct stat st {};
    // A failed stat usually means that the holder removed the file after the open above, so it is
    // tried again without a pause.
    bool stale = ::stat(path.c_str(), &st) != 0;
    if (!stale) {
      auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // The file's time is wall-clock time and needs the system clock to compare with. The waiting
      // time uses the steady clock, which setting the system time does not shift.
      stale = std::chrono::system_clock::now() - modified > timings.stale_after;
    }
    bool waited_enough = std::chrono::steady_clock::now() - start > timings.give_up_after;
    if (stale) {
      // Left behind by a process that died (or just released): take it over at once. A lock that
      // cannot be deleted would otherwise make this spin for ever.
      ::unlink(path.c_str());
      if (waited_enough) return {};
      continue;
    }
    if (waited_enough) return {};
    if (no_longer_needed && no_longer_needed()) return LockWait{std::nullopt, true};
    // Parallel helpers queue here behind one renewal: retry as soon as the holder releases the
    // lock, and at the latest after the retry interval.
    wait_for_removal(path, timings.retry_every);
  }
}

}  // namespace velmora
