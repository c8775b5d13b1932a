#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace velmora {

// Objects keep insertion order. Numbers keep the kind they were read in: unsigned 64-bit,
// signed 64-bit (negative), or double (fraction, exponent, or beyond 64 bits).
using Json = nlohmann::ordered_json;

struct JsonPosition {
  size_t line = 0;    // 1-based
  size_t column = 0;  // 1-based, in bytes
};

// A member name that occurred more than once in one object. The value kept is the later one,
// at the place of the first.
struct JsonDuplicate {
  std::string parent;  // JSON pointer of the object that holds it ("" for the top level)
  std::string key;
  JsonPosition at;  // just after the repeated name
};

// A failure to read a text or a record: what went wrong and, where the text shows it, where.
struct JsonFault {
  std::string message;
  std::optional<JsonPosition> at;

  // The message, followed by " at line N column M" when there is a position.
  std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonFault>;

struct ParsedJson {
  Json value;
  std::vector<JsonDuplicate> duplicates;
};

struct JsonReadOptions {
  size_t max_depth = 128;  // deeper nesting is rejected
};

// Reads `text` as exactly one JSON value with only whitespace (space, tab, LF, CR) around it.
// A failure always has a position.
[[nodiscard]] JsonResult<ParsedJson> parse_json(std::string_view text, JsonReadOptions options = {});

// parse_json with the failure as an Error whose message is JsonFault::text().
[[nodiscard]] Result<ParsedJson> read_json(std::string_view text, JsonReadOptions options = {});

// One reference token of a JSON pointer: "~" as "~0", "/" as "~1".
std::string escape_pointer_token(std::string_view token);

// "duplicate field `{key}`" at the repeated name: the one fault for a repeated member.
JsonFault duplicate_field_fault(const JsonDuplicate& duplicate);

// duplicate_field_fault as one text: "duplicate field `{key}` at line N column M".
std::string duplicate_field_message(const JsonDuplicate& duplicate);

// The reader's type-mismatch message for `value` where `expected` was wanted, e.g.
// "invalid type: string, expected u64" or "invalid type: integer `-1`, expected u64". A
// string's content is never shown (it may be a secret); numbers and booleans are.
std::string json_type_mismatch(const Json& value, std::string_view expected);

// Two-space indentation, `"key": value`, `{}` / `[]` when empty, only quote, backslash and
// control characters escaped, UTF-8 as is, no final newline.
std::string write_pretty(const Json& value);

// No whitespace at all.
std::string write_compact(const Json& value);

// Sets `key` in the object `obj`: in place when it exists, appended at the end otherwise.
void set_member(Json& obj, std::string_view key, Json value);

// Removes `key` from the object `obj`, moving the last member into its place. Gives the
// removed value, or nullopt when `key` was absent.
std::optional<Json> remove_member(Json& obj, std::string_view key);

// A text that two values share exactly when they are equal by kind and value: 1 and 1.0 differ
// (nlohmann's own == takes them for one), member order does not count. For comparing values and
// for sets of them.
std::string json_identity(const Json& value);

}  // namespace velmora
