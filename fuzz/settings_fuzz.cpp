// Settings as read from a file, the enrollment rewrite, and the pretty writer read back.
// Input: the settings file's text, then optionally a NUL byte and the gateway's pushed object.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "lib/claude/settings.hpp"

namespace velmora::fuzz {
namespace {

constexpr std::string_view k_origin = "https://gw.example";
constexpr std::string_view k_command = "'/opt/velmora tool/velmora'";

// As read_settings reads a file's text.
std::optional<Json> read_settings_text(std::string_view text) {
  auto parsed = read_json(text, JsonReadOptions{.max_depth = 128});
  if (!parsed) {
    check(is_reader_message(parsed.error().message), "settings reader message", parsed.error().message);
    return std::nullopt;
  }
  return std::move(parsed->value);
}

// The file write_settings would produce (from any value, not only objects), read back.
void check_written(const Json& object) {
  const std::string text = write_pretty(object) + "\n";
  auto back = read_json(text, JsonReadOptions{.max_depth = 128});
  check(back.has_value(), "written settings do not read back", text);
  check(same_json(back->value, object), "written settings read back otherwise", text);
  check(back->duplicates.empty(), "written settings have duplicates", text);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  std::string_view input = fuzz::as_text(data, size);
  std::optional<Json> pushed;
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    pushed = fuzz::read_settings_text(input.substr(nul + 1));
    input = input.substr(0, nul);
  }
  auto doc = fuzz::read_settings_text(input);
  if (!doc) return 0;

  fuzz::check(fuzz::same_json(merge_json(*doc, *doc), *doc), "merging a value into itself changes it");
  fuzz::check_written(*doc);
  if (!doc->is_object()) return 0;  // read_settings refuses it

  const Json enrolled = enrolled_settings(*doc, fuzz::k_origin, fuzz::k_command, pushed);
  fuzz::check(enrolled.is_object(), "enrolled settings are no object");
  auto env = enrolled.find("env");
  fuzz::check(env != enrolled.end() && env->is_object(), "enrolled settings without an env object");
  // A pushed env that is no object lands in the document first, and env then takes its place.
  const bool pushed_other_env =
      pushed && pushed->is_object() && pushed->contains("env") && !pushed->at("env").is_object();
  if (!pushed_other_env) fuzz::check(std::prev(enrolled.end()).key() == "env", "env is not the last member");
  if (!pushed || !pushed->is_object() || !pushed->contains("apiKeyHelper"))
    fuzz::check(enrolled.value("apiKeyHelper", Json()) == Json(std::string(fuzz::k_command) + " token"),
                "apiKeyHelper not set");
  fuzz::check_written(enrolled);

  // Enrolling again with the same gateway changes nothing but, at most, the order of members.
  fuzz::check(fuzz::same_json(enrolled_settings(enrolled, fuzz::k_origin, fuzz::k_command, pushed), enrolled),
              "enrolling twice differs from enrolling once");
  return 0;
}
