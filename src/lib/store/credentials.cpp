#include "lib/store/credentials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/json/json.hpp"
#include "lib/json/json_scan.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/fs_watch.hpp"
#include "lib/os/home.hpp"
#include "lib/os/own_file.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/secure_store.hpp"

namespace velmora {

namespace {

// The first repeat of one of `names` directly inside the object at `pointer`.
const JsonDuplicate* find_duplicate(const std::vector<JsonDuplicate>& duplicates,
                                    std::string_view pointer,
                                    std::initializer_list<std::string_view> names) {
  for (const auto& d : duplicates) {
    if (d.parent != pointer) continue;
    for (auto name : names)
      if (d.key == name) return &d;
  }
  return nullptr;
}

Result<Slot> read_slot(const Json& value, const std::vector<JsonDuplicate>& duplicates,
                       const std::string& pointer) {
  if (!value.is_object()) return failure(json_type_mismatch(value, "a map"));
  if (const auto* d = find_duplicate(duplicates, pointer, {"storage"})) return failure(duplicate_field_message(*d));
  auto storage = value.find("storage");
  if (storage == value.end()) return failure("missing field `storage`");
  if (!storage->is_string()) return failure(json_type_mismatch(*storage, "a string"));
  const auto& kind = storage->get_ref<const std::string&>();
  if (kind == "keyring") return Slot{SlotKind::keyring, std::nullopt};
  if (kind == "file") {
    auto session = session_from_parsed(value, duplicates, pointer);
    if (!session) return std::unexpected(session.error());
    // Only true counts: any other value is ignored like any other unknown member.
    auto pending = value.find("keyring_pending");
    const bool keyring_pending = pending != value.end() && pending->is_boolean() && pending->get<bool>();
    return Slot{SlotKind::file, std::move(*session), keyring_pending};
  }
  return failure(fmt::format("unknown variant `{}`, expected `keyring` or `file`", kind));
}

// Where a gateway's session is, as the debug trace says it.
const char* slot_place(const Slot* slot) {
  if (!slot) return "none";
  return slot->kind == SlotKind::file ? "in the file" : "in the OS secure store";
}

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
  if (const auto* d = find_duplicate(duplicates, "", {"current", "sessions"}))
    return failure(duplicate_field_message(*d));

  CredentialsContent content;
  if (auto it = top.find("current"); it != top.end() && !it->is_null()) {
    if (!it->is_string()) return failure(json_type_mismatch(*it, "a string"));
    content.current = it->get<std::string>();
  }
  if (auto it = top.find("sessions"); it != top.end()) {
    if (!it->is_object()) return failure(json_type_mismatch(*it, "a map"));
    // A gateway given twice is not a fault: the reader has already kept the later value.
    for (const auto& [gateway, slot_value] : it->items()) {
      auto slot = read_slot(slot_value, duplicates, "/sessions/" + escape_pointer_token(gateway));
      if (!slot) return std::unexpected(slot.error());
      content.sessions.insert_or_assign(gateway, std::move(*slot));
    }
  }
  return content;
}

Result<StorageMode> storage_mode_from_env() {
  const char* v = nonempty_env("VELMORA_STORAGE");
  if (!v || !is_valid_utf8(v)) return StorageMode::unset;
  std::string_view value(v);
  if (value == "keyring") return StorageMode::keyring;
  if (value == "file") return StorageMode::file;
  return failure(fmt::format("VELMORA_STORAGE={}: expected keyring or file", value));
}

std::string storage_setting_text() {
  auto mode = storage_mode_from_env();
  if (!mode) return mode.error().message;
  switch (*mode) {
    case StorageMode::keyring: return "VELMORA_STORAGE=keyring (the OS secure store only)";
    case StorageMode::file: return "VELMORA_STORAGE=file (the file only)";
    case StorageMode::unset: break;
  }
  return "VELMORA_STORAGE unset (the OS secure store, else the file)";
}

Result<Credentials> open_credentials(const std::string& home) {
  Credentials credentials;
  credentials.path = join_path(home, "credentials.json");
  credentials.service = service_name();
  auto mode = storage_mode_from_env();
  if (!mode) return std::unexpected(mode.error());
  credentials.mode = *mode;
  if (trace_enabled())
    trace("storage: {}; sessions listed in {}", storage_setting_text(), lossy_utf8(credentials.path));

  // Another user's home or file may hold anything: nothing of it is used.
  if (auto own = check_own_path(home); !own) return std::unexpected(own.error());
  // A file the quick reader is sure of is taken without building a document of it; anything
  // else, including every fault, is read in full.
  if (auto quick = quick_credentials_content(credentials.path)) {
    credentials.current = std::move(quick->current);
    credentials.sessions = std::move(quick->sessions);
    return credentials;
  }
  auto text = read_text_file(credentials.path, k_max_text_file, check_own);
  if (!text) return std::unexpected(text.error());
  if (!*text) return credentials;
  auto content = read_credentials_text(**text);
  if (!content) {
    credentials.load_problem = content.error().message;
    credentials.unreadable_on_disk = true;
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

Result<std::optional<Session>> load_session(const Credentials& credentials, const std::string& gateway) {
  if (credentials.load_problem) return failure(unreadable_credentials_message(credentials));
  auto it = credentials.sessions.find(gateway);
  trace("slot for {}: {}", gateway, slot_place(it == credentials.sessions.end() ? nullptr : &it->second));
  if (it == credentials.sessions.end()) return std::optional<Session>{};
  if (it->second.kind == SlotKind::file) return it->second.session;
  return secure_store_read(credentials.service, gateway);
}

namespace {

// Where store_session puts a session, and what it does when the secure store fails.
enum class Place {
  file,
  store_or_fail,
  store_or_file,     // a fallback that stays in the file
  store_or_pending,  // a fallback with keyring_pending: the session belongs in the store
};

Place place_of(const Credentials& credentials, const std::string& gateway, StoreFor who) {
  if (auto it = credentials.sessions.find(gateway); it != credentials.sessions.end()) {
    const Slot& slot = it->second;
    if (slot.kind == SlotKind::file) return slot.keyring_pending ? Place::store_or_pending : Place::file;
    return who == StoreFor::renewal ? Place::store_or_pending : Place::store_or_fail;
  }
  switch (credentials.mode) {
    case StorageMode::file: return Place::file;
    case StorageMode::unset: return Place::store_or_file;
    case StorageMode::keyring: break;
  }
  return Place::store_or_fail;
}

// A renewal holds the lock and other runs wait for it: its write to the secure store gets a
// few seconds, not the D-Bus library's 25 for each call. Failing them, the session waits in
// the file.
constexpr std::chrono::milliseconds k_renewal_store_limit{5'000};

}  // namespace

Result<StoreOutcome> store_session(Credentials& credentials, const std::string& gateway, const Session& session,
                                   StoreFor who) {
  const Place place = place_of(credentials, gateway, who);
  credentials.load_problem.reset();

  if (place == Place::file) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::file, session});
    return StoreOutcome{StoreKind::in_file, {}};
  }
  auto written = secure_store_write(credentials.service, gateway, session,
                                    who == StoreFor::renewal ? std::optional(k_renewal_store_limit) : std::nullopt);
  if (written) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::keyring, std::nullopt});
    return StoreOutcome{StoreKind::in_secure_store, {}};
  }
  if (place != Place::store_or_fail) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::file, session, place == Place::store_or_pending});
    return StoreOutcome{StoreKind::fallback, written.error().message};
  }
  return failure(fmt::format("could not store the session for {} in the OS secure store: {}", gateway,
                             written.error().message), written.error());
}

Result<void> save_renewed_session(Credentials& credentials, const std::string& gateway, const Session& session,
                                  PreparedSave prepared) {
  auto stored = store_session(credentials, gateway, session, StoreFor::renewal);
  if (!stored) return std::unexpected(stored.error());
  auto saved = save_credentials(credentials, std::move(prepared));
  if (saved && stored->kind == StoreKind::fallback)
    print_err(fmt::format("velmora: the OS secure store could not take the renewed session ({}); it is kept in {}, "
                          "readable only by you, until a later renewal puts it back\n",
                          stored->fallback_reason, lossy_utf8(credentials.path)));
  return saved;
}

void set_current(Credentials& credentials, const std::string& gateway) {
  credentials.current = gateway;
}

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
  std::vector<std::string> gateways;
  gateways.reserve(credentials.sessions.size());
  for (const auto& [gateway, slot] : credentials.sessions) gateways.push_back(gateway);
  for (const auto& gateway : gateways) {
    auto removed = remove_session(credentials, gateway);
    if (!removed) return std::unexpected(removed.error());
  }
  credentials.current.reset();
  credentials.load_problem.reset();
  return gateways.size();
}

namespace {

std::string_view decimal(uint64_t n, char (&digits)[20]) {
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return {digits, static_cast<size_t>(end - digits)};
}

// The file's text, appended to a string.
class AppendText {
 public:
  explicit AppendText(std::string& out) : m_out(out) {}
  void text(std::string_view s) { m_out += s; }
  void string(std::string_view s) {
    if (is_plain_json_text(s)) {
      m_out += '"';
      m_out += s;
      m_out += '"';
    } else {
      m_out += write_compact(Json(std::string(s)));
    }
  }
  void number(uint64_t n) {
    char digits[20];
    m_out += decimal(n, digits);
  }
  bool ok() const { return true; }

 private:
  std::string& m_out;
};

SlotFields fields_of(const Session& s) {
  SlotFields f;
  f.jwt = s.jwt;
  if (s.refresh_token) f.refresh_token = *s.refresh_token;
  f.token_endpoint = s.token_endpoint;
  f.issued_at = s.issued_at;
  f.expires_at = s.expires_at;
  return f;
}

// One slot's object, braces included; `session` is the file slot's session.
template <class Out>
void write_slot_object(Out& out, SlotKind kind, const SlotFields* session) {
  if (kind == SlotKind::keyring || !session) {
    out.text(kind == SlotKind::keyring ? "{\n      \"storage\": \"keyring\"\n    }"
                                       : "{\n      \"storage\": \"file\"\n    }");
    return;
  }
  // The fixed text between the values in one piece each: a slot is a dozen appends.
  out.text("{\n      \"storage\": \"file\",\n      \"jwt\": ");
  out.string(session->jwt);
  if (session->refresh_token) {
    out.text(",\n      \"refresh_token\": ");
    out.string(*session->refresh_token);
  }
  out.text(",\n      \"token_endpoint\": ");
  out.string(session->token_endpoint);
  out.text(",\n      \"issued_at\": ");
  out.number(session->issued_at);
  out.text(",\n      \"expires_at\": ");
  out.number(session->expires_at);
  if (session->keyring_pending) out.text(",\n      \"keyring_pending\": true");
  out.text("\n    }");
}

// The pretty text of the whole file. `for_each_slot(write)` calls `write(gateway, kind, session)`
// for each slot in key order, and stops once it gives false.
template <class Out, class ForEachSlot>
void write_credentials(Out& out, std::optional<std::string_view> current, bool no_sessions,
                       ForEachSlot&& for_each_slot) {
  out.text("{\n");
  if (current) {
    out.text("  \"current\": ");
    out.string(*current);
    out.text(",\n");
  }
  out.text("  \"sessions\": ");
  if (no_sessions) {
    out.text("{}\n}");
    return;
  }
  out.text("{\n");
  bool first = true;
  for_each_slot([&](std::string_view gateway, SlotKind kind, const SlotFields* session) {
    out.text(first ? "    " : ",\n    ");
    first = false;
    out.string(gateway);
    out.text(": ");
    write_slot_object(out, kind, session);
    return out.ok();
  });
  out.text("\n  }\n}");
}

}  // namespace

std::string credentials_file_text(const Credentials& credentials) {
  // Written directly rather than through a document: the same bytes as the pretty writer gives
  // for it, in time linear in the number of sessions.
  size_t size = 64 + (credentials.current ? credentials.current->size() : 0);
  for (const auto& [gateway, slot] : credentials.sessions) {
    // The member names, indentation and two numbers of a file slot, with room to spare.
    size += gateway.size() + 200;
    if (slot.session)
      size += slot.session->jwt.size() + slot.session->token_endpoint.size() +
              (slot.session->refresh_token ? slot.session->refresh_token->size() : 0);
  }
  std::string text;
  text.reserve(size);
  AppendText out(text);
  write_credentials(out, credentials.current, credentials.sessions.empty(), [&](auto&& write) {
    for (const auto& [gateway, slot] : credentials.sessions) {
      std::optional<SlotFields> fields = slot.session ? std::optional(fields_of(*slot.session)) : std::nullopt;
      if (fields) fields->keyring_pending = slot.keyring_pending;
      if (!write(gateway, slot.kind, fields ? &*fields : nullptr)) return;
    }
  });
  return text;
}

bool is_saved_form(std::string_view text) { return saved_form_slot(text, {}).has_value(); }

namespace {

// Room for the sessions a save may add or grow beyond the current file's size.
constexpr size_t k_save_margin = 64 * 1024;

Result<void> make_private_dir(const std::string& dir) {
  if (dir.empty()) return {};
  auto made = create_directories(dir);
  if (!made) return made;
  // Only the directory itself: its parents may be shared with others.
  if (::chmod(dir.c_str(), 0700) != 0) return failure(os_error_text(dir, errno));
  return {};
}

// Keeps the unreadable file that a save is about to replace, under a name of its own.
Result<void> keep_unreadable(const Credentials& credentials) {
  struct stat st {};
  if (::lstat(credentials.path.c_str(), &st) != 0) return {};  // gone meanwhile: nothing to keep
  const uint64_t now = now_secs();
  std::string aside;
  for (int n = 0;; ++n) {
    aside = n == 0 ? fmt::format("{}.unreadable-{}", credentials.path, now)
                   : fmt::format("{}.unreadable-{}.{}", credentials.path, now, n);
    // A second name for the same bytes: the rename of the new file then replaces only the
    // first, and nothing that is already there is overwritten.
    if (::link(credentials.path.c_str(), aside.c_str()) == 0) break;
    if (errno != EEXIST || n >= 100) return failure(os_error_text(aside, errno));
  }
  // Only the kept file itself: through a symbolic link chmod would change whatever it names.
  if (S_ISREG(st.st_mode)) ::chmod(aside.c_str(), 0600);
  // For the person at the terminal; programs that read standard error see what they always saw.
  if (stderr_is_terminal())
    print_err(fmt::format("velmora: {} could not be read; it is kept as {}\n", lossy_utf8(credentials.path),
                          lossy_utf8(aside)));
  return {};
}

}  // namespace

PreparedSave::PreparedSave(std::unique_ptr<PendingFile> file) : m_file(std::move(file)) {}

PreparedSave::~PreparedSave() = default;

Result<PreparedSave> prepare_save(const std::string& credentials_path) {
  if (auto made = make_private_dir(parent_path(credentials_path)); !made) return std::unexpected(made.error());
  struct stat st {};
  size_t reserve = k_save_margin;
  if (::stat(credentials_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) reserve += static_cast<size_t>(st.st_size);
  auto file = PendingFile::create(credentials_path, "credentials", 0600, Private::yes, reserve, credentials_path);
  if (!file) return std::unexpected(file.error());
  return PreparedSave(std::make_unique<PendingFile>(std::move(*file)));
}

Result<PreparedSave> prepare_save(const Credentials& credentials) { return prepare_save(credentials.path); }

namespace {

Result<void> save_into(const Credentials& credentials, PendingFile& file, OnFailure on_failure) {
  if (credentials.unreadable_on_disk) {
    if (auto kept = keep_unreadable(credentials); !kept) return kept;
  }
  // Durable: without the flushes a crash soon after a save can leave an empty or partial file
  // and lose every session with its refresh token.
  return file.commit(credentials_file_text(credentials), Durable::yes, on_failure);
}

}  // namespace

Result<void> save_credentials(const Credentials& credentials, PreparedSave prepared) {
  // What a prepared save keeps may exist nowhere else (a rotated refresh token): a save that
  // fails leaves it whole in its temporary file, for the next run that takes the lock.
  return save_into(credentials, *prepared.m_file, OnFailure::keep);
}

Result<void> save_credentials(const Credentials& credentials) {
  auto prepared = prepare_save(credentials);
  if (!prepared) return std::unexpected(prepared.error());
  return save_into(credentials, *prepared->m_file, OnFailure::discard);
}

std::optional<SlotRewrite> SlotRewrite::open(const std::string& home, std::string_view gateway) {
  if (!storage_mode_from_env()) return std::nullopt;
  SlotRewrite rewrite;
  rewrite.m_path = join_path(home, "credentials.json");
  // Files that are not the user's own are open_credentials' to refuse.
  if (!check_own_path(home)) return std::nullopt;
  // One read into the process's own copy, and one pass over it: a text in the saved form is
  // ASCII, so the pass that finds it so stands for the check for UTF-8 as well.
  auto text = read_file_bytes(rewrite.m_path, k_max_text_file, check_own);
  if (!text || !*text) return std::nullopt;
  rewrite.m_text = std::move(**text);
  const std::string_view all(rewrite.m_text);
  const auto found = saved_form_slot(all, gateway);
  if (!found || !found->entry || found->entry->kind != SlotKind::file) return std::nullopt;
  // A session waiting to go back to the secure store is stored by store_session, which tries.
  if (found->fields.keyring_pending) return std::nullopt;
  rewrite.m_session = session_of(found->fields);
  rewrite.m_slot_begin = static_cast<size_t>(found->entry->object.data() - all.data());
  rewrite.m_slot_end = rewrite.m_slot_begin + found->entry->object.size();
  if (trace_enabled()) {
    trace("storage: {}; sessions listed in {}", storage_setting_text(), lossy_utf8(rewrite.m_path));
    trace("slot for {}: in the file", gateway);
  }
  return rewrite;
}

Result<void> SlotRewrite::save(const Session& session, PreparedSave prepared) const {
  std::string slot;
  AppendText out(slot);
  const SlotFields fields = fields_of(session);
  write_slot_object(out, SlotKind::file, &fields);
  const std::string_view text(m_text);
  const std::string_view pieces[] = {text.substr(0, m_slot_begin), slot, text.substr(m_slot_end)};
  return prepared.m_file->commit(pieces, Durable::yes, OnFailure::keep);
}

namespace {

// Whether `path` names the file open as `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

CredentialsLock::~CredentialsLock() {
  if (m_fd < 0) return;
  // Only our own file: a run of an older version that judged it stale may have put its own in
  // its place.
  if (same_file(m_fd, m_path)) ::unlink(m_path.c_str());
  ::close(m_fd);
}

namespace {

// More than a few seconds ahead of the clock: no holder at work dates its file so.
constexpr std::chrono::seconds k_future_slack{5};

// A lock file's time says it was left behind: unchanged for longer than `age`, or dated in the
// future (a clock step back, a restored backup), where it would otherwise look new for ever.
bool stale_by_time(const struct stat& st, std::chrono::milliseconds age) {
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto since = std::chrono::system_clock::now() - modified;
  return since > age || since < -k_future_slack;
}

// This boot's id, or empty when the system does not tell it.
const std::string& boot_id() {
  static const std::string id = [] {
    auto text = read_text_file("/proc/sys/kernel/random/boot_id", 4096);
    std::string s = text && *text ? std::move(**text) : std::string();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.size() > 64 || s.find_first_of(" \n") != std::string::npos) s.clear();
    return s;
  }();
  return id;
}

// A holder names itself in the lock file, "{pid} {boot id}\n", so that a waiter can tell a
// holder that died from a run that takes no advisory lock (which leaves the file empty and may
// still be renewing). A failed write leaves the file empty: it is then judged by its time.
void name_holder(int fd) {
  const std::string line =
      boot_id().empty() ? fmt::format("{}\n", ::getpid()) : fmt::format("{} {}\n", ::getpid(), boot_id());
  (void)!::pwrite(fd, line.data(), line.size(), 0);
}

// Whether the lock file open as `fd` names a holder that is gone: its process no longer
// exists, or it ran before this boot. An empty file, or any other content, names none.
bool holder_gone(int fd) {
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf || buf[n - 1] != '\n') return false;
  const std::string_view line(buf, static_cast<size_t>(n) - 1);
  const size_t space = line.find(' ');
  const std::string_view pid_text = line.substr(0, space);
  const std::string_view boot = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  if (!boot.empty() && !boot_id().empty() && boot != boot_id()) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One try at the lock file.
enum class Try { taken, held, failed };

struct TryResult {
  Try outcome;
  int fd = -1;
  std::string problem;
  bool cannot_create = false;
};

TryResult try_lock(const std::string& path, const LockTimings& timings) {
  auto pause = [&](LockStep step) {
    if (timings.pause) timings.pause(step);
  };
  // The file's existence is the lock for runs of older versions; the advisory lock on it tells a
  // live holder from a file left behind.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    pause(LockStep::created);
    // Ours from birth; a taker that opened it meanwhile lets go at once.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (same_file(fd, path)) {
      name_holder(fd);
      return {Try::taken, fd, {}, false};
    }
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  if (errno != EEXIST) return {Try::failed, -1, os_error_text(path, errno), true};

  fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {Try::held, -1, {}, false};  // released meanwhile: try again
    return {Try::failed, -1, os_error_text(path, errno), false};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Try::failed, -1, fmt::format("{}: not a regular file", lossy_utf8(path)), false};
  }
  pause(LockStep::opened);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return {Try::held, -1, {}, false};  // a live holder
  }
  pause(LockStep::locked);
  // No live process holds it: a holder that has just released it, one of an older version, or
  // one that died. A holder that named itself and is gone is taken over at once; a file that
  // names none only once stale by its time. The advisory lock makes the taker one.
  if (!same_file(fd, path) || ::fstat(fd, &st) != 0 || !(holder_gone(fd) || stale_by_time(st, timings.stale_after))) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  pause(LockStep::taking_over);
  if (::ftruncate(fd, 0) != 0 || ::futimens(fd, nullptr) != 0 || !same_file(fd, path)) {
    ::close(fd);
    return {Try::held, -1, {}, false};
  }
  name_holder(fd);
  return {Try::taken, fd, {}, false};
}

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
// False when credentials.json could not be read whole or saved.
bool take_later_sessions(const std::string& home, const std::map<std::string, LeftSession>& left) {
  auto credentials = open_credentials(home);
  if (!credentials || credentials->load_problem) return false;
  struct stat st {};
  const timespec stored_written = ::stat(credentials->path.c_str(), &st) == 0 ? st.st_mtim : timespec{};
  bool changed = false;
  for (const auto& [gateway, found] : left) {
    auto it = credentials->sessions.find(gateway);
    if (it == credentials->sessions.end() || it->second.kind != SlotKind::file || !it->second.session) continue;
    if (!later_session(found.session, found.written, *it->second.session, stored_written)) continue;
    it->second.session = found.session;
    changed = true;
    trace("credentials.lock: taking the session for {} that an ended run could not save", gateway);
  }
  if (!changed) return true;
  return save_credentials(*credentials).has_value();
}

// What runs that ended before their save completed left in the home: their sessions are taken
// into credentials.json where they are later than the stored ones, then the temporary files of
// runs that are gone are removed. Runs under the lock; a failure keeps every leftover.
void adopt_leftovers(const std::string& home) {
  const auto leftovers = find_leftovers(home);
  if (leftovers.empty()) return;
  const auto left = left_sessions(leftovers);
  if (!left.empty() && !take_later_sessions(home, left)) return;
  for (const auto& leftover : leftovers)
    if (leftover.run_gone) ::unlink(leftover.path.c_str());
}

}  // namespace

std::optional<CredentialsLock> lock_credentials(const std::string& home, LockTimings timings) {
  return lock_credentials_unless(home, {}, timings).lock;
}

LockWait lock_credentials_unless(const std::string& home, const std::function<bool()>& no_longer_needed,
                                 LockTimings timings) {
  if (create_directories(home)) ::chmod(home.c_str(), 0700);
  std::string path = join_path(home, "credentials.lock");
  const auto start = std::chrono::steady_clock::now();
  // Asked once at first, then when the lock was released (a renewal may have just ended) and
  // now and then otherwise: each asking reads the credentials again.
  bool ask = true;
  for (unsigned waits = 0;; ++waits) {
    TryResult t = try_lock(path, timings);
    if (t.outcome == Try::taken) {
      // Before anything reads the sessions under the lock.
      adopt_leftovers(home);
      return LockWait{CredentialsLock(std::move(path), t.fd), false, {}, false};
    }
    if (t.outcome == Try::failed) return LockWait{std::nullopt, false, std::move(t.problem), t.cannot_create};
    if (std::chrono::steady_clock::now() - start > timings.give_up_after)
      return LockWait{std::nullopt, false,
                      fmt::format("{}: held by another run for more than {} s", lossy_utf8(path),
                                  std::chrono::duration_cast<std::chrono::seconds>(timings.give_up_after).count()),
                      false};
    if ((ask || waits % 10 == 0) && no_longer_needed && no_longer_needed())
      return LockWait{std::nullopt, true, {}, false};
    // Parallel helpers queue here behind one renewal: retry as soon as the holder releases the
    // lock, and at the latest after the retry interval. Never a busy loop.
    ask = wait_for_removal(path, timings.retry_every);
  }
}

void retire(Credentials&& credentials) {
  // Reachable until the end, so leak checkers do not count it.
  static auto* kept = new std::vector<Credentials>();
  kept->push_back(std::move(credentials));
}

Result<void> update_credentials(const std::string& home,
                                const std::function<Result<bool>(Credentials&)>& change) {
  // A bad storage setting is reported before the lock makes anything in the home.
  if (auto mode = storage_mode_from_env(); !mode) return std::unexpected(mode.error());
  // Before the lock, which would make another user's home 0700 and leave a file in it.
  if (auto own = check_own_path(home); !own) return std::unexpected(own.error());
  auto wait = lock_credentials_unless(home, {});
  // A lock that cannot even be made (read-only home, no permission) means the save below fails
  // with its own text; any other reason to have no lock is reported as it is.
  if (!wait.lock && !wait.cannot_create) return failure(std::move(wait.problem));
  auto credentials = open_credentials(home);
  if (!credentials) return std::unexpected(credentials.error());
  auto changed = change(*credentials);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) {
    retire(std::move(*credentials));
    return {};
  }
  auto saved = save_credentials(*credentials);
  retire(std::move(*credentials));
  return saved;
}

}  // namespace velmora
