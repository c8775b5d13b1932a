/*
 * Records what an enroll changed in a settings file and takes those changes back later.
 * changes_between() compares the settings before and after, and write_receipt() stores the list in
 * a file named by a hash of the settings path. read_receipt() checks that file's owner, mode and
 * shape, and undo_changes() then applies its list to the settings as they are now. Undoing
 * compares the present value with the recorded ones, so a value edited since then stays and its
 * path is returned in `kept`. The lock from lock_receipts() lasts as long as the ReceiptLock that
 * holds it.
 */
#include "lib/claude/receipt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ranges>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/base/utf8.hpp"
#include "lib/claude/settings.hpp"
#include "lib/json/json.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"

namespace velmora {

namespace {

// A receipt nests the settings' values a few levels down.
constexpr size_t k_receipt_depth = 128 + 8;

// Only this user's own private file is taken for a record of what to undo: anyone else could
// make an unenroll "restore" settings of their choosing.
Result<void> check_private(std::string_view path, uint32_t owner, uint32_t mode) {
  if (owner != ::geteuid())
    return failure(fmt::format("{}: belongs to another user (uid {})", lossy_utf8(path), owner));
  // 077 covers every permission of group and others: 0600 passes, 0640 does not.
  if ((mode & 077) != 0)
    return failure(fmt::format("{}: other users may read or write it (mode {:04o})", lossy_utf8(path), mode & 07777));
  return {};
}

// "env.FOO": a change's path as the reports name it.
std::string path_text(const std::vector<std::string>& path) {
  // For display: a dot inside a name is not escaped, so the text cannot be split back into the
  // path.
  std::string out;
  for (const std::string& name : path) {
    if (!out.empty()) out += '.';
    out += name;
  }
  return out;
}

// A value that does not exist is left out instead of written as null, because null can itself be a
// setting's value. A `made` change carries its path and the flag alone, which is the form
// change_of() insists on.
Json change_json(const SettingsChange& c) {
  Json out = Json::object();
  out["path"] = c.path;
  if (c.made) {
    out["made"] = true;
    return out;
  }
  if (c.before) out["before"] = *c.before;
  if (c.written) out["written"] = *c.written;
  if (!c.earlier.empty()) out["earlier"] = c.earlier;
  return out;
}

// The strict reverse of change_json(): an unknown member or a wrong type refuses the change, and
// receipt_of() then refuses the whole receipt.
std::optional<SettingsChange> change_of(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  SettingsChange c;
  auto path = j.find("path");
  // The undo steps take path.back(), which needs at least one name.
  if (path == j.end() || !path->is_array() || path->empty()) return std::nullopt;
  for (const Json& name : *path) {
    if (!name.is_string()) return std::nullopt;
    c.path.push_back(name.get<std::string>());
  }
  for (const auto& [key, value] : j.items()) {
    if (key == "path") continue;
    if (key == "made") {
      // The size of 2 means `path` and `made` and nothing else; "made": false is refused too.
      if (!value.is_boolean() || !value.get<bool>() || j.size() != 2) return std::nullopt;
      c.made = true;
    } else if (key == "before") {
      c.before = value;
    } else if (key == "written") {
      c.written = value;
    } else if (key == "earlier") {
      if (!value.is_array()) return std::nullopt;
      for (const Json& v : value) c.earlier.push_back(v);
    } else {
      return std::nullopt;
    }
  }
  return c;
}

std::optional<Receipt> receipt_of(const Json& j) {
  // With exactly four members and four required names found below, there is no room for an unknown
  // one.
  if (!j.is_object() || j.size() != 4) return std::nullopt;
  auto settings = j.find("settings"), gateway = j.find("gateway"), created = j.find("created"),
       changes = j.find("changes");
  if (settings == j.end() || !settings->is_string() || gateway == j.end() || !gateway->is_string() ||
      created == j.end() || !created->is_boolean() || changes == j.end() || !changes->is_array())
    return std::nullopt;
  Receipt r{settings->get<std::string>(), gateway->get<std::string>(), created->get<bool>(), {}};
  for (const Json& c : *changes) {
    auto change = change_of(c);
    if (!change) return std::nullopt;
    r.changes.push_back(std::move(*change));
  }
  return r;
}

// The object that holds the member at `path`, nullptr when one on the way is missing or not an
// object.
Json* holder_of(Json& doc, const std::vector<std::string>& path) {
  Json* at = &doc;
  // Stops before the last name: for env.FOO it returns the `env` object, for a path of one name
  // the document itself.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(path[i]);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_object() ? at : nullptr;
}

// The settings that are maps of independent members (variables, rules, events, servers): one
// enroll made is followed member by member, so that a member the user adds stays when enroll's
// go. Any other object enroll made (a statusLine, one server) is one value, whole or changed.
bool is_member_map(const std::vector<std::string>& path) {
  if (path.size() != 1) return false;
  const std::string& key = path.front();
  return key == "env" || key == "permissions" || key == "hooks" || key == "mcpServers";
}

// Walks both trees together, with nullptr for the side that lacks the member. `path` serves as a
// stack, so each push needs its pop before the next member. From {"env": {"A": "1"}} to {"env":
// {"A": "2", "B": "3"}} it records env.A with before "1" and written "2", then env.B with written
// "3" alone.
void add_changes(const Json* before, const Json* after, std::vector<std::string>& path,
                 std::vector<SettingsChange>& out) {
  if (before && after && before->is_object() && after->is_object()) {
    // Found by name through a hash table: objects of many members take n steps, not n * n.
    std::unordered_map<std::string_view, const Json*> old_members;
    old_members.reserve(before->size());
    for (const auto& [key, value] : before->items()) old_members.emplace(key, &value);
    for (const auto& [key, value] : after->items()) {
      auto it = old_members.find(key);
      path.push_back(key);
      add_changes(it == old_members.end() ? nullptr : it->second, &value, path, out);
      path.pop_back();
    }
    // The first loop saw the members of `after`; this one finds those that were removed.
    for (const auto& [key, value] : before->items()) {
      if (after->contains(key)) continue;
      path.push_back(key);
      add_changes(&value, nullptr, path, out);
      path.pop_back();
    }
    return;
  }
  if (!before && after && after->is_object() && is_member_map(path)) {
    // The map gets an entry of its own ahead of its members: a new `env` holding A gives "env" as
    // made, then env.A as written. undo_changes() can then drop the map once it is empty.
    out.push_back(SettingsChange{path, true, std::nullopt, std::nullopt, {}});
    for (const auto& [key, value] : after->items()) {
      path.push_back(key);
      add_changes(nullptr, &value, path, out);
      path.pop_back();
    }
    return;
  }
  if (!before && !after) return;
  if (before && after && json_identity(*before) == json_identity(*after)) return;
  // An added value has no `before` and a removed one no `written`. Arrays are recorded whole;
  // undo_one() looks at their elements.
  out.push_back(SettingsChange{path,
                               false,
                               before ? std::optional<Json>(*before) : std::nullopt,
                               after ? std::optional<Json>(*after) : std::nullopt,
                               {}});
}

// Undoes one change that is not `made`.
void undo_one(Json& doc, const SettingsChange& c, std::vector<std::string>& kept) {
  Json* holder = holder_of(doc, c.path);
  // The object around the setting is gone or is no longer an object, so there is nothing to undo
  // and nothing to report as kept.
  if (!holder) return;
  const std::string& key = c.path.back();
  auto it = holder->find(key);
  if (it == holder->end()) {
    // Enroll removed it and it is still gone: it comes back. Gone since enroll wrote it: the
    // user removed it.
    if (!c.written && c.before) set_member(*holder, key, *c.before);
    return;
  }
  const Json& current = *it;
  const std::string now = json_identity(current);
  // The value is already what it was before enroll.
  if (c.before && now == json_identity(*c.before)) return;
  // A match with any value in `earlier` counts as enroll's own, just like `written`.
  bool ours = c.written && now == json_identity(*c.written);
  for (const Json& e : c.earlier) ours = ours || now == json_identity(e);
  if (ours) {
    // A value that enroll replaced comes back; one it added goes.
    if (c.before)
      set_member(*holder, key, *c.before);
    else
      remove_member(*holder, key);
    return;
  }
  if (current.is_array()) {
    // The elements enroll added go; those of the user stay.
    std::vector<const Json*> wrote;
    if (c.written && c.written->is_array()) wrote.push_back(&*c.written);
    for (const Json& e : c.earlier)
      if (e.is_array()) wrote.push_back(&e);
    // With no recorded array to compare against, the present one is left alone and named in
    // `kept`.
    if (!wrote.empty()) {
      // Compared through hashed identities: arrays of many entries take n steps, not n * n.
      std::unordered_set<std::string> added;
      for (const Json* w : wrote)
        for (const Json& element : *w) added.insert(json_identity(element));
      // An element that was there before enroll is not enroll's to take, even if it was written
      // again. With before [a], written [a, b] and now [a, b, c], `added` shrinks to b and [a, c]
      // is left.
      if (c.before && c.before->is_array())
        for (const Json& element : *c.before) added.erase(json_identity(element));
      Json left = Json::array();
      for (const Json& element : current)
        if (!added.contains(json_identity(element))) left.push_back(element);
      // An array that enroll brought in goes once it is empty; one that stood there before stays,
      // even as [].
      if (left.empty() && !c.before)
        remove_member(*holder, key);
      else
        set_member(*holder, key, std::move(left));
      return;
    }
  }
  // The user has changed the value since, so it stays and is reported.
  kept.push_back(path_text(c.path));
}

}  // namespace

std::string receipt_name(const std::string& settings_path) {
  // FNV-1a: a short, stable name per settings file.
  uint64_t hash = 14695981039346656037ull;
  // The unsigned type matters: a byte of 0x80 or more would be sign-extended as a signed char and
  // give another hash, and so another file name.
  for (unsigned char ch : settings_path) {
    hash ^= ch;
    hash *= 1099511628211ull;
  }
  return fmt::format("enrollment.{:016x}.json", hash);
}

std::string receipt_path(const std::string& settings_path) {
  return join_path(home_dir(), receipt_name(settings_path));
}

Result<std::optional<Receipt>> read_receipt(const std::string& settings_path) {
  const std::string path = receipt_path(settings_path);
  auto text = VELMORA_TRY(read_text_file(path, k_max_text_file, check_private));
  // No text means no receipt, which is a success with an empty optional, distinct from a failure
  // to read or check one.
  if (!text) return std::optional<Receipt>();
  auto parsed = read_json(*text, JsonReadOptions{.max_depth = k_receipt_depth});
  if (!parsed) return failure(fmt::format("{}: {}", lossy_utf8(path), parsed.error().message));
  auto receipt = receipt_of(parsed->value);
  if (!receipt) return failure(fmt::format("{}: not a record of velmora's", lossy_utf8(path)));
  // Two settings paths could share a hash, so the recorded path is checked as well. It is compared
  // in its lossy form because write_receipt() stores it that way.
  if (receipt->settings != lossy_utf8(settings_path))
    return failure(fmt::format("{}: the record of another file ({})", lossy_utf8(path), receipt->settings));
  return std::optional<Receipt>(std::move(*receipt));
}

Result<void> write_receipt(const Receipt& receipt) {
  const std::string path = receipt_path(receipt.settings);
  Json changes = Json::array();
  for (const SettingsChange& c : receipt.changes) changes.push_back(change_json(c));
  Json out = Json::object();
  // The file name is hashed from the path's raw bytes, but a JSON string must be valid UTF-8.
  out["settings"] = lossy_utf8(receipt.settings);
  out["gateway"] = receipt.gateway;
  out["created"] = receipt.created;
  out["changes"] = std::move(changes);
  if (auto made = create_directories(home_dir(), path, 0700); !made) return made;
  // Mode 0600 is needed for the next read: check_private() refuses a receipt that group or others
  // can open.
  return replace_file(path, "enrollment", write_pretty(out) + "\n", 0600, Private::yes, path, Durable::yes);
}

Result<void> remove_receipt(const std::string& settings_path) {
  const std::string path = receipt_path(settings_path);
  // A receipt that is already gone counts as removed, so a second call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(os_error_text(path, errno));
  return {};
}

ReceiptLock::~ReceiptLock() {
  // Closing the descriptor gives up the flock() lock; a negative one holds none.
  if (m_fd >= 0) ::close(m_fd);
}

Result<ReceiptLock> lock_receipts() {
  const std::string home = home_dir();
  const std::string path = join_path(home, "enrollment.lock");
  VELMORA_TRY(create_directories(home, path, 0700));
  // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor and holding the lock
  // longer. O_NOFOLLOW refuses a symbolic link in the file's place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(os_error_text(path, errno));
  // Waits without a time limit for another holder; a signal that interrupts the wait just starts
  // it again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failure(os_error_text(path, err));
  }
  return ReceiptLock(fd);
}

std::vector<SettingsChange> changes_between(const Json& before, const Json& after) {
  std::vector<SettingsChange> out;
  std::vector<std::string> path;
  // Both roots should be objects: a difference between any others would be recorded with an empty
  // path, which change_of() refuses.
  add_changes(&before, &after, path, out);
  return out;
}

Undone undo_changes(Json doc, const std::vector<SettingsChange>& changes) {
  Undone out{std::move(doc), {}};
  // Members are undone first, because whether a made map is empty shows only afterwards.
  for (const SettingsChange& c : changes)
    if (!c.made) undo_one(out.doc, c, out.kept);
  for (const SettingsChange& c : std::views::reverse(changes)) {
    if (!c.made) continue;
    Json* holder = holder_of(out.doc, c.path);
    if (!holder) continue;
    auto it = holder->find(c.path.back());
    // If enroll made `env` with A and the user added B, A is gone by now but `env` stays for B.
    // Without B it is empty and goes too.
    if (it != holder->end() && it->is_object() && it->empty()) remove_member(*holder, c.path.back());
  }
  return out;
}

}  // namespace velmora
