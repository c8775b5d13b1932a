/*
 * Finds, reads, merges and writes JSON settings documents, and builds the commands stored in them.
 * read_settings yields an object, enrolled_settings returns an edited copy of such a document, and
 * write_settings puts a document on disk; nothing is saved until that last call. merge_json and
 * merge_member call each other to walk nested objects, with same_json deciding which array
 * elements are already there. pointed_at reads back two of the members that enrolled_settings
 * sets.
 */
#include "lib/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/home.hpp"
#include "lib/fs.hpp"
#include "lib/gateway_address.hpp"

namespace velmora {

namespace {

constexpr const char* k_machine_policy_path = "/etc/claude-code/managed-settings.json";
// The leading space makes this match a separate last argument: "/opt/x otel-headers" ends with it,
// "my-otel-headers" does not.
constexpr std::string_view k_otel_suffix = " otel-headers";

// A variable set to the empty string counts as unset, so callers go on to their next choice.
std::optional<std::string> nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and the bytes of a
// multi-byte UTF-8 character make shell_quote add quotes.
bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '_';
}

// Equality by kind and value. nlohmann's own == treats 1, 1u and 1.0 as equal, which would let
// a union drop an element of another kind.
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // With equal sizes, finding each key of `a` in `b` is enough; member order does not matter.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        auto it = b.find(key);
        if (it == b.end() || !same_json(value, *it)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      // Order counts in arrays: [1,2] and [2,1] differ.
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    default:
      // Same kind on both sides, so nlohmann's comparison is exact here.
      return a == b;
  }
}

// Replaces the member `key` of `obj` by merge_json of its value (null when absent, then
// appended) and `value`.
void merge_member(Json& obj, const std::string& key, const Json& value) {
  auto it = obj.find(key);
  Json merged = merge_json(it == obj.end() ? Json() : *it, value);
  set_member(obj, key, std::move(merged));
}

}  // namespace

std::string own_settings_path() { return join_path(home_dir(), "claude-settings.json"); }

std::string claude_settings_path() {
  if (auto dir = nonempty_env("CLAUDE_CONFIG_DIR")) return join_path(*dir, "settings.json");
  if (auto home = nonempty_env("HOME")) return join_path(join_path(*home, ".claude"), "settings.json");
  // Relative, so it depends on the working directory.
  return ".claude/settings.json";
}

// Tells only that something exists at the path; any stat failure, not just a missing file, gives
// nullopt.
std::optional<std::string> machine_policy_path() {
  struct stat st {};
  if (::stat(k_machine_policy_path, &st) != 0) return std::nullopt;
  return std::string(k_machine_policy_path);
}

std::string shell_quote(std::string_view text) {
  if (text.empty()) return {};
  bool safe = true;
  for (char c : text) safe = safe && is_shell_safe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Result<Json> read_settings(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  // The read succeeded but gave no text: callers get an empty object to fill in. A text of zero
  // length is not this case and goes to the parser.
  if (!*text) return Json::object();
  auto parsed = read_json(**text, JsonReadOptions{.max_depth = 128});
  if (!parsed) return failure(fmt::format("{}: {}", lossy_utf8(path), parsed.error().message));
  if (!parsed->value.is_object())
    return failure(fmt::format("{}: expected a JSON object", lossy_utf8(path)));
  return std::move(parsed->value);
}

// Objects merge member by member, arrays become a union, and for any other pair the new value
// wins, null included. Old {"a":[1,2]} with new {"a":[2,3],"b":1} gives {"a":[1,2,3],"b":1}.
Json merge_json(Json old_value, const Json& new_value) {
  if (old_value.is_object() && new_value.is_object()) {
    for (const auto& [key, value] : new_value.items()) merge_member(old_value, key, value);
    return old_value;
  }
  if (old_value.is_array() && new_value.is_array()) {
    for (const auto& element : new_value) {
      bool present = false;
      // Searches the growing array, so an element repeated in the new one is added once; repeats
      // already in the old one stay.
      for (const auto& kept : old_value) {
        if (same_json(kept, element)) {
          present = true;
          break;
        }
      }
      if (!present) old_value.push_back(element);
    }
    return old_value;
  }
  return new_value;
}

Json enrolled_settings(Json doc, std::string_view origin, std::string_view command,
                       const std::optional<Json>& pushed) {
  if (!doc.is_object()) doc = Json::object();
  // The order of these steps decides where members land in the file, so it is kept as is.
  set_member(doc, "apiKeyHelper", fmt::format("{} token", command));

  // `env` is taken out and edited on its own until it is put back at the end. One that is not an
  // object is dropped for an empty object.
  std::optional<Json> old_env = remove_member(doc, "env");
  Json env = old_env && old_env->is_object() ? std::move(*old_env) : Json::object();
  set_member(env, "ANTHROPIC_BASE_URL", std::string(origin));
  set_member(env, "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");

  // Merged after the members set above, so a pushed string replaces the one already there, while
  // pushed objects and arrays add to what the user has.
  if (pushed && pushed->is_object()) {
    for (const auto& [key, value] : pushed->items()) {
      if (key == "env" && value.is_object()) {
        for (const auto& [env_key, env_value] : value.items()) merge_member(env, env_key, env_value);
      } else {
        // A pushed `env` that is not an object also lands here, but the final set_member
        // overwrites it.
        merge_member(doc, key, value);
      }
    }
  }

  // Looked up only after the merge, so an endpoint from the user's file and a pushed one are
  // treated alike. The type check must come before get_ref, which throws on a value of another
  // kind.
  auto endpoint = env.find("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint != env.end() && endpoint->is_string() &&
      names_gateway(endpoint->get_ref<const std::string&>(), origin)) {
    set_member(doc, "otelHeadersHelper", fmt::format("{} otel-headers", command));
  } else if (auto helper = doc.find("otelHeadersHelper");
             helper != doc.end() && helper->is_string() &&
             std::string_view(helper->get_ref<const std::string&>()).ends_with(k_otel_suffix)) {
    // Only a helper of our own making goes; a user's own one stays.
    remove_member(doc, "otelHeadersHelper");
  }

  set_member(doc, "env", std::move(env));
  return doc;
}

Result<void> write_settings(const std::string& path, const Json& object) {
  std::string dir = parent_path(path);
  // A bare file name is refused here; the relative fallback of claude_settings_path passes, having
  // .claude as its parent.
  if (dir.empty()) return failure("settings path has no parent");
  std::string text = write_pretty(object) + "\n";
  if (auto made = create_directories(dir, path); !made) return made;
  // Flushed before the rename: otherwise a crash soon after it can leave an empty file where
  // the user's settings were.
  return replace_file(path, "settings", text, 0666, Private::no, path, Durable::yes);
}

// Both members must be strings. A file that cannot be read or parsed gives nullopt just like one
// without them, so callers cannot tell these apart.
std::optional<SettingsPointer> pointed_at(const std::string& path) {
  auto doc = read_settings(path);
  if (!doc) return std::nullopt;
  auto env = doc->find("env");
  if (env == doc->end() || !env->is_object()) return std::nullopt;
  auto base_url = env->find("ANTHROPIC_BASE_URL");
  if (base_url == env->end() || !base_url->is_string()) return std::nullopt;
  auto helper = doc->find("apiKeyHelper");
  if (helper == doc->end() || !helper->is_string()) return std::nullopt;
  return SettingsPointer{base_url->get<std::string>(), helper->get<std::string>()};
}

Result<std::string> program_command() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return failure(fmt::format("own path: {}", os_error_description(errno)));
    // readlink cuts a long path silently and adds no terminator, so a full buffer may hold only
    // part of it. A path of 300 bytes fills the first 256, and the retry with 512 returns 300.
    if (static_cast<size_t>(n) < buf.size())
      return shell_quote(lossy_utf8(std::string_view(buf.data(), static_cast<size_t>(n))));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velmora
