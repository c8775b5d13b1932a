#include "lib/store/credentials.hpp"

#include <chrono>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "lib/base/output.hpp"
#include "lib/base/utf8.hpp"
#include "lib/json/json.hpp"
#include "lib/json/json_scan.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/os/own_file.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/secure_store.hpp"
#include "lib/store/store_files.hpp"

namespace velmora {

namespace {

// The first repeat of one of `names` directly inside the object at `pointer`.
const JsonDuplicate* find_duplicate(const std::vector<JsonDuplicate>& duplicates, std::string_view pointer,
                                    std::initializer_list<std::string_view> names) {
  for (const auto& d : duplicates) {
    if (d.parent != pointer) continue;
    for (auto name : names)
      if (d.key == name) return &d;
  }
  return nullptr;
}

Result<Slot> read_slot(const Json& value, const std::vector<JsonDuplicate>& duplicates, const std::string& pointer) {
  if (!value.is_object()) return failure(json_type_mismatch(value, "a map"));
  if (const auto* d = find_duplicate(duplicates, pointer, {"storage"})) return failure(duplicate_field_message(*d));
  auto storage = value.find("storage");
  if (storage == value.end()) return failure("missing field `storage`");
  if (!storage->is_string()) return failure(json_type_mismatch(*storage, "a string"));
  const auto& kind = storage->get_ref<const std::string&>();
  if (kind == "keyring") return Slot{SlotKind::keyring, std::nullopt};
  if (kind == "file") {
    auto session = VELMORA_TRY(session_from_parsed(value, duplicates, pointer));
    // Only true counts: any other value is ignored like any other unknown member.
    auto pending = value.find("keyring_pending");
    const bool keyring_pending = pending != value.end() && pending->is_boolean() && pending->get<bool>();
    return Slot{SlotKind::file, std::move(session), keyring_pending};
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

// The record of entries to delete from the secure store. It only ever serves to tidy up: a
// record that cannot be read is reported and ignored, never a reason to refuse the file.
void read_pending_deletions(const Json& top, const std::vector<JsonDuplicate>& duplicates, Credentials& content) {
  auto it = top.find("pending_deletions");
  if (it == top.end()) return;
  auto ignored = [](std::string_view why) {
    static bool said = false;
    trace("credentials.json: pending_deletions ignored: {}", why);
    if (said || !stderr_is_terminal()) return;
    said = true;
    print_err(
        warning_line(fmt::format("the record of sessions to remove from the OS secure store is not "
                                 "readable ({}); it is ignored",
                                 why)));
  };
  if (find_duplicate(duplicates, "", {"pending_deletions"})) return ignored("duplicate field `pending_deletions`");
  if (!it->is_object()) return ignored(json_type_mismatch(*it, "a map"));
  std::map<std::string, std::string> read;
  for (const auto& [gateway, service] : it->items()) {
    if (!service.is_string()) return ignored(json_type_mismatch(service, "a string"));
    read.insert_or_assign(gateway, service.get<std::string>());
  }
  content.pending_deletions = std::move(read);
}

}  // namespace

Result<Credentials> read_credentials_text(std::string_view text) {
  // Any fault makes all of it unusable.
  auto parsed = VELMORA_TRY(read_json(text));
  return read_credentials_parsed(parsed);
}

Result<Credentials> read_credentials_parsed(const ParsedJson& parsed) {
  const Json& top = parsed.value;
  const auto& duplicates = parsed.duplicates;
  if (!top.is_object()) return failure(json_type_mismatch(top, "a map"));
  if (const auto* d = find_duplicate(duplicates, "", {"current", "sessions"}))
    return failure(duplicate_field_message(*d));

  Credentials content;
  read_pending_deletions(top, duplicates, content);
  if (auto it = top.find("current"); it != top.end() && !it->is_null()) {
    if (!it->is_string()) return failure(json_type_mismatch(*it, "a string"));
    content.current = it->get<std::string>();
  }
  if (auto it = top.find("sessions"); it != top.end()) {
    if (!it->is_object()) return failure(json_type_mismatch(*it, "a map"));
    // A gateway given twice is not a fault: the reader has already kept the later value.
    for (const auto& [gateway, slot_value] : it->items()) {
      auto slot = VELMORA_TRY(read_slot(slot_value, duplicates, "/sessions/" + escape_pointer_token(gateway)));
      content.sessions.insert_or_assign(gateway, std::move(slot));
    }
  }
  return content;
}

Result<Credentials> open_credentials(const std::string& home) {
  Credentials credentials;
  credentials.path = credentials_file_in(home);
  credentials.service = service_name();
  auto mode = VELMORA_TRY(storage_mode_from_env());
  credentials.mode = mode;
  if (trace_enabled())
    trace("storage: {}; sessions listed in {}", storage_setting_text(), lossy_utf8(credentials.path));

  // Another user's home or file may hold anything: nothing of it is used.
  VELMORA_TRY(check_own_path(home));
  // A file the quick reader is sure of is taken without building a document of it; anything
  // else, including every fault, is read in full.
  if (auto quick = quick_credentials_content(credentials.path)) {
    credentials.current = std::move(quick->current);
    credentials.sessions = std::move(quick->sessions);
    credentials.pending_deletions = std::move(quick->pending_deletions);
    return credentials;
  }
  auto text = VELMORA_TRY(read_text_file(credentials.path, k_max_text_file, check_own));
  if (!text) return credentials;
  auto content = read_credentials_text(*text);
  if (!content) {
    credentials.load_problem = content.error().message;
    credentials.unreadable_on_disk = true;
    return credentials;
  }
  credentials.current = std::move(content->current);
  credentials.sessions = std::move(content->sessions);
  credentials.pending_deletions = std::move(content->pending_deletions);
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
    // A person who asks for the file when signing in gets it, also over a session that was kept
    // in the secure store: from a shell without it (SSH, a container) nothing else can work.
    if (who == StoreFor::sign_in && credentials.mode == SlotKind::file) return Place::file;
    return who == StoreFor::renewal ? Place::store_or_pending : Place::store_or_fail;
  }
  if (!credentials.mode) return Place::store_or_file;
  return *credentials.mode == SlotKind::file ? Place::file : Place::store_or_fail;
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
    auto old = credentials.sessions.find(gateway);
    // The old entry is deleted once the new session is saved; until then it is recorded.
    const bool over_keyring = old != credentials.sessions.end() && old->second.kind == SlotKind::keyring;
    if (over_keyring) credentials.pending_deletions.insert_or_assign(gateway, credentials.service);
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::file, session});
    return StoreOutcome{StoreKind::in_file, {}, over_keyring};
  }
  auto written = secure_store_write(credentials.service, gateway, session,
                                    who == StoreFor::renewal ? std::optional(k_renewal_store_limit) : std::nullopt);
  if (written) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::keyring, std::nullopt});
    // The write replaced the secret that a record may name: that entry is this slot's now.
    if (auto it = credentials.pending_deletions.find(gateway);
        it != credentials.pending_deletions.end() && it->second == credentials.service)
      credentials.pending_deletions.erase(it);
    return StoreOutcome{StoreKind::in_secure_store, {}, false};
  }
  if (place != Place::store_or_fail) {
    credentials.sessions.insert_or_assign(gateway, Slot{SlotKind::file, session, place == Place::store_or_pending});
    return StoreOutcome{StoreKind::fallback, written.error().message, false};
  }
  return failure(
      fmt::format("could not store the session for {} in the OS secure store: {}", gateway, written.error().message),
      written.error());
}

void set_current(Credentials& credentials, const std::string& gateway) { credentials.current = gateway; }

Result<bool> remove_session(Credentials& credentials, const std::string& gateway) {
  auto node = credentials.sessions.extract(gateway);
  if (node && node.mapped().kind == SlotKind::keyring) {
    auto deleted = secure_store_delete(credentials.service, gateway);
    if (!deleted) {
      credentials.sessions.insert(std::move(node));
      return std::unexpected(deleted.error());
    }
  }
  // A pending slot's session is the one in the file; the secure store may still hold the older
  // one, which the sign-out should not leave behind. That store failed before, so it gets the
  // renewal's few seconds and its failure (traced) does not keep the session.
  if (node && node.mapped().kind == SlotKind::file && node.mapped().keyring_pending)
    (void)secure_store_delete(credentials.service, gateway, k_renewal_store_limit);
  move_current_off(credentials, gateway);
  return !node.empty();
}

PendingLeft process_pending_deletions(Credentials& credentials) {
  PendingLeft left;
  for (auto it = credentials.pending_deletions.begin(); it != credentials.pending_deletions.end();) {
    const auto& [gateway, service] = *it;
    auto slot = credentials.sessions.find(gateway);
    const bool live =
        slot != credentials.sessions.end() && slot->second.kind == SlotKind::keyring && service == credentials.service;
    if (!live) {
      // That store failed or was out of reach before: it gets the renewal's few seconds.
      auto deleted = secure_store_delete(service, gateway, k_renewal_store_limit);
      if (!deleted) {
        left.failures.emplace(gateway, deleted.error().message);
        ++it;
        continue;
      }
      trace("pending deletion for {}: the old entry is removed from the OS secure store", gateway);
    }
    it = credentials.pending_deletions.erase(it);
    left.changed = true;
  }
  return left;
}

Result<size_t> remove_all_sessions(Credentials& credentials) {
  std::vector<std::string> gateways;
  gateways.reserve(credentials.sessions.size());
  for (const auto& [gateway, slot] : credentials.sessions) gateways.push_back(gateway);
  for (const auto& gateway : gateways) {
    VELMORA_TRY(remove_session(credentials, gateway));
  }
  credentials.current.reset();
  credentials.load_problem.reset();
  return gateways.size();
}

void drop_without_freeing(Credentials&& credentials) {
  // Reachable until the end, so leak checkers do not count it.
  static auto* kept = new std::vector<Credentials>();
  kept->push_back(std::move(credentials));
}

}  // namespace velmora
