#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace velmora {

// How one member of a gateway record or session record is read.
enum class FieldKind {
  text,                 // required JSON string
  optional_text,        // string; missing or null means absent
  u64,                  // required non-negative integer that fits 64 bits
  optional_u64,         // the same; missing or null means absent
  duration,             // required "duration in seconds"
  duration_or_default,  // "duration in seconds"; missing takes `default_value`, null mismatches
};

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  uint64_t default_value = 0;
};

// The tables of the records read from the gateway and of the stored session: one home, so
// that the readers and the fuzz targets read by the same rules.
inline constexpr std::array<FieldSpec, 3> k_token_record{{
    {"access_token", FieldKind::text},
    {"refresh_token", FieldKind::optional_text},
    {"expires_in", FieldKind::duration},
}};
inline constexpr std::array<FieldSpec, 4> k_discovery_record{{
    {"issuer", FieldKind::text},
    {"device_authorization_endpoint", FieldKind::text},
    {"token_endpoint", FieldKind::text},
    {"gateway_protocol_version", FieldKind::optional_u64},
}};
inline constexpr std::array<FieldSpec, 6> k_device_authorization_record{{
    {"device_code", FieldKind::text},
    {"user_code", FieldKind::text},
    {"verification_uri", FieldKind::text},
    {"verification_uri_complete", FieldKind::optional_text},
    {"expires_in", FieldKind::duration},
    {"interval", FieldKind::duration_or_default, 5},
}};
inline constexpr std::array<FieldSpec, 5> k_session_record{{
    {"jwt", FieldKind::text},
    {"refresh_token", FieldKind::optional_text},
    {"token_endpoint", FieldKind::text},
    {"issued_at", FieldKind::u64},
    {"expires_at", FieldKind::u64},
}};

// One member's value after reading: `text` for text kinds, `number` for the others; both empty
// when an optional member is absent.
struct FieldValue {
  std::optional<std::string> text;
  std::optional<uint64_t> number;
};

// Reads `value` by `fields`: an object (members in any order, other names ignored, a repeated
// known member "duplicate field `x`" with its position from `duplicates` under `pointer`), or an
// array of the member values in table order (every member present except one with a default, no
// extra elements). Missing members fail with "missing field `x`". One value per field, in order.
// Only a repeated member's fault has a position.
[[nodiscard]] JsonResult<std::vector<FieldValue>> read_record_fields(const Json& value,
                                                                     std::span<const FieldSpec> fields,
                                                                     const std::vector<JsonDuplicate>& duplicates = {},
                                                                     std::string_view pointer = "");

// read_record_fields with the fault as an Error whose message is JsonFault::text().
[[nodiscard]] Result<std::vector<FieldValue>> read_record(const Json& value, std::span<const FieldSpec> fields,
                                                          const std::vector<JsonDuplicate>& duplicates = {},
                                                          std::string_view pointer = "");

// "Duration in seconds": any number >= 0 (fraction dropped, saturating at 2^64-1); a negative
// one fails with "{} is not a duration in seconds" (the number written plainly: -5, -0.5);
// another type fails with the reader's type-mismatch message.
[[nodiscard]] Result<uint64_t> read_duration(const Json& value);

// `value` written plainly, as in that message: its shortest round-trip digits with neither an
// exponent nor a trailing ".0" (-1e-7 is "-0.0000001", -5.0 is "-5"); inf and nan as {fmt}
// writes them.
[[nodiscard]] std::string plain_decimal(double value);

}  // namespace velmora
