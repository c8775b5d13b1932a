#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/json/json.hpp"

namespace velmora {

// The settings file passed to Claude Code one launch at a time: home_dir() joined with
// "claude-settings.json".
std::string own_settings_path();

// Claude Code's settings.json: $CLAUDE_CONFIG_DIR/settings.json when that is set and not empty,
// else $HOME/.claude/settings.json, else the relative ".claude/settings.json". Raw bytes.
std::string claude_settings_path();

// "/etc/claude-code/managed-settings.json" when its status can be read; nullopt otherwise (a
// failed status query of any kind counts as absent). The file is never opened.
std::optional<std::string> machine_policy_path();

// `text` as one POSIX shell word: empty stays empty, letters, digits and "+-./_" stay as they
// are, anything else is wrapped in single quotes with each ' written as '\''.
std::string shell_quote(std::string_view text);

// The JSON object in the file at `path`; an empty object when the file does not exist. Read,
// parse and shape failures are "{path}: {reason}".
[[nodiscard]] Result<Json> read_settings(const std::string& path);

// `new_value` merged into `old_value`: objects member by member (members missing from the old
// one appended), arrays as the old array plus each new element not already present, anything
// else replaced by `new_value`. Elements are compared by kind and value: 1 and 1.0 differ.
Json merge_json(Json old_value, const Json& new_value);

// The object `doc` rewritten to point Claude Code at `origin` through `command` (already
// shell-quoted), with the gateway's `pushed` object merged in.
Json enrolled_settings(Json doc, std::string_view origin, std::string_view command, const std::optional<Json>& pushed);

// Writes `object` as pretty JSON and a final newline over `path` through a flushed temporary
// file in the same directory, creating the directory when needed. Failures name `path`. The
// file is 0644 before the umask, narrowed further to the mode of the file it replaces: never
// writable by group or others, never looser than before. Directories it makes are 0755.
[[nodiscard]] Result<void> write_settings(const std::string& path, const Json& object);

// What a settings file points Claude Code at, taken as written.
struct SettingsPointer {
  std::string base_url;    // env.ANTHROPIC_BASE_URL
  std::string key_helper;  // apiKeyHelper

  friend bool operator==(const SettingsPointer&, const SettingsPointer&) = default;
};

// The pointer of the file at `path`; nullopt when it has none or cannot be read.
std::optional<SettingsPointer> pointed_at(const std::string& path);

// The commands the settings tell Claude Code to run after velmora's path: its apiKeyHelper and
// its otelHeadersHelper.
inline constexpr std::string_view k_token_subcommand = "token";
inline constexpr std::string_view k_otel_headers_subcommand = "otel-headers";

// Whether `helper` is a velmora's `subcommand` (one of the two above): a program named velmora,
// as shell_quote writes its path, then one space and the subcommand. Of this build or another.
bool names_velmora_command(std::string_view helper, std::string_view subcommand);

// The running executable's path (invalid UTF-8 replaced), shell-quoted: the command Claude Code
// is told to run. Fails with "own path: {reason}".
[[nodiscard]] Result<std::string> program_command();

}  // namespace velmora
