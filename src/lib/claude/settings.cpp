#include "lib/claude/settings.hpp"
#include "lib/base/ascii.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/address/gateway_address.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"

namespace velmora {

namespace {

constexpr const char* k_machine_policy_path = "/etc/claude-code/managed-settings.json";

// Whether `text` ends with one space and `word`.
bool ends_with_word(std::string_view text, std::string_view word) {
  return text.size() > word.size() && text.ends_with(word) && text[text.size() - word.size() - 1] == ' ';
}

bool is_shell_safe(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_';
}

// The members of one object found by name through a hash table, not by scanning: merging n
// members into an object of m takes n + m steps, not n * m.
class MemberIndex {
 public:
  explicit MemberIndex(Json& object) : m_members(static_cast<Members&>(*object.get_ptr<Json::object_t*>())) {
    m_at.reserve(m_members.size());
    for (size_t i = 0; i < m_members.size(); ++i) m_at.emplace(m_members[i].first, i);
  }

  // The member `key`, appended as null when absent. Valid until the next call.
  Json& member(const std::string& key) {
    auto [it, added] = m_at.emplace(key, m_members.size());
    if (added) m_members.emplace_back(key, Json());
    return m_members[it->second].second;
  }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  Members& m_members;
  std::unordered_map<std::string, size_t> m_at;
};

void merge_into(Json& old_value, const Json& new_value);

// Each member of the object `from`, in order, merged into the object `into`.
void merge_members(Json& into, const Json& from) {
  MemberIndex index(into);
  for (const auto& [key, value] : from.items()) merge_into(index.member(key), value);
}

// The elements of `from` that `into` lacks appended in order, compared by json_identity.
void union_into(Json& into, const Json& from) {
  std::unordered_set<std::string> present;
  present.reserve(into.size() + from.size());
  for (const Json& kept : into) present.insert(json_identity(kept));
  for (const Json& element : from)
    if (present.insert(json_identity(element)).second) into.push_back(element);
}

void merge_into(Json& old_value, const Json& new_value) {
  if (old_value.is_object() && new_value.is_object())
    merge_members(old_value, new_value);
  else if (old_value.is_array() && new_value.is_array())
    union_into(old_value, new_value);
  else
    old_value = new_value;
}

// The mode a settings file is created with, before the umask. The file may hold the user's own
// secrets in env and names commands Claude Code runs: it is never writable by group or others,
// and never looser than the file it replaces.
mode_t settings_mode(const std::string& path) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= st.st_mode;
  return mode;
}

}  // namespace

std::string own_settings_path() { return join_path(home_dir(), "claude-settings.json"); }

std::string claude_settings_path() {
  if (const char* dir = nonempty_env("CLAUDE_CONFIG_DIR")) return join_path(dir, "settings.json");
  if (const char* home = nonempty_env("HOME")) return join_path(join_path(home, ".claude"), "settings.json");
  return ".claude/settings.json";
}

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
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Result<Json> read_settings(const std::string& path) {
  auto text = VELMORA_TRY(read_text_file(path));
  if (!text) return Json::object();
  auto parsed = read_json(*text, JsonReadOptions{.max_depth = 128});
  if (!parsed) return failure(fmt::format("{}: {}", lossy_utf8(path), parsed.error().message));
  if (!parsed->value.is_object()) return failure(fmt::format("{}: expected a JSON object", lossy_utf8(path)));
  return std::move(parsed->value);
}

Json merge_json(Json old_value, const Json& new_value) {
  merge_into(old_value, new_value);
  return old_value;
}

Json enrolled_settings(Json doc, std::string_view origin, std::string_view command, const std::optional<Json>& pushed) {
  if (!doc.is_object()) doc = Json::object();
  // The order of these steps decides where members land in the file, so it is kept as is.
  set_member(doc, "apiKeyHelper", fmt::format("{} {}", command, k_token_subcommand));

  std::optional<Json> old_env = remove_member(doc, "env");
  Json env = old_env && old_env->is_object() ? std::move(*old_env) : Json::object();
  set_member(env, "ANTHROPIC_BASE_URL", std::string(origin));
  set_member(env, "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");

  if (pushed && pushed->is_object()) {
    MemberIndex top(doc);
    for (const auto& [key, value] : pushed->items()) {
      if (key == "env" && value.is_object())
        merge_members(env, value);
      else
        merge_into(top.member(key), value);
    }
  }

  auto endpoint = env.find("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint != env.end() && endpoint->is_string() &&
      names_gateway(endpoint->get_ref<const std::string&>(), origin)) {
    set_member(doc, "otelHeadersHelper", fmt::format("{} {}", command, k_otel_headers_subcommand));
  } else if (auto helper = doc.find("otelHeadersHelper");
             helper != doc.end() && helper->is_string() &&
             ends_with_word(helper->get_ref<const std::string&>(), k_otel_headers_subcommand)) {
    // Only a helper of our own making goes; a user's own one stays.
    remove_member(doc, "otelHeadersHelper");
  }

  set_member(doc, "env", std::move(env));
  return doc;
}

Result<void> write_settings(const std::string& path, const Json& object) {
  std::string dir = parent_path(path);
  if (dir.empty()) return failure("settings path has no parent");
  std::string text = write_pretty(object) + "\n";
  // Directories made here are not writable by others either: they could replace the file.
  if (auto made = create_directories(dir, path, 0755); !made) return made;
  // Flushed before the rename: otherwise a crash soon after it can leave an empty file where
  // the user's settings were.
  return replace_file(path, "settings", text, settings_mode(path), Private::no, path, Durable::yes);
}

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

bool names_velmora_command(std::string_view helper, std::string_view subcommand) {
  const std::string tail = fmt::format(" {}", subcommand);
  if (!helper.ends_with(tail)) return false;
  std::string_view word = helper.substr(0, helper.size() - tail.size());
  std::string program;
  if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
    // shell_quote's form: '…' with each ' written as '\''.
    std::string_view inner = word.substr(1, word.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner.substr(i).starts_with("'\\''")) {
        program += '\'';
        i += 3;
      } else if (inner[i] == '\'') {
        return false;
      } else {
        program += inner[i];
      }
    }
  } else {
    for (char c : word)
      if (!is_shell_safe(c)) return false;
    program = std::string(word);
  }
  const size_t slash = program.rfind('/');
  return std::string_view(program).substr(slash == std::string::npos ? 0 : slash + 1) == "velmora";
}

Result<std::string> program_command() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return failure(fmt::format("own path: {}", os_error_description(errno)));
    if (static_cast<size_t>(n) < buf.size())
      return shell_quote(lossy_utf8(std::string_view(buf.data(), static_cast<size_t>(n))));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velmora
