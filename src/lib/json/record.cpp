#include "lib/json/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace velmora {
namespace {

constexpr uint64_t k_u64_max = std::numeric_limits<uint64_t>::max();

bool has_default(const FieldSpec& field) { return field.kind == FieldKind::duration_or_default; }

// A non-negative integer that fits 64 bits; doubles never count, even 1.0.
Result<uint64_t> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return failure(json_type_mismatch(value, "u64"));
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return failure(json_type_mismatch(value, "a string"));
  return value.get<std::string>();
}

// Reads one member that is present (`value` may be null).
Result<FieldValue> read_field(const FieldSpec& field, const Json& value) {
  FieldValue out;
  switch (field.kind) {
    case FieldKind::optional_text:
      if (value.is_null()) return out;
      [[fallthrough]];
    case FieldKind::text: {
      auto text = VELMORA_TRY(read_text(value));
      out.text = std::move(text);
      return out;
    }
    case FieldKind::optional_u64:
      if (value.is_null()) return out;
      [[fallthrough]];
    case FieldKind::u64: {
      auto number = VELMORA_TRY(read_u64(value));
      out.number = number;
      return out;
    }
    case FieldKind::duration:
    case FieldKind::duration_or_default: {
      auto number = VELMORA_TRY(read_duration(value));
      out.number = number;
      return out;
    }
  }
  return out;
}

std::unexpected<JsonFault> without_place(const Error& error) {
  return std::unexpected(JsonFault{error.message, std::nullopt});
}

// The value of a member that is not there: nothing for optional kinds, the default for a
// defaulted one, an error otherwise.
Result<FieldValue> absent_field(const FieldSpec& field) {
  FieldValue out;
  switch (field.kind) {
    case FieldKind::optional_text:
    case FieldKind::optional_u64: return out;
    case FieldKind::duration_or_default: out.number = field.default_value; return out;
    case FieldKind::text:
    case FieldKind::u64:
    case FieldKind::duration: break;
  }
  return failure(fmt::format("missing field `{}`", field.name));
}

JsonResult<std::vector<FieldValue>> read_object(const Json& value, std::span<const FieldSpec> fields,
                                                const std::vector<JsonDuplicate>& duplicates,
                                                std::string_view pointer) {
  // Problems are reported in this order: a repeated known member (earliest in the text), then a
  // member of the wrong type (in member order), then a missing member (in table order).
  for (const JsonDuplicate& dup : duplicates) {
    if (dup.parent != pointer) continue;
    for (const FieldSpec& field : fields) {
      if (dup.key == field.name) {
        return std::unexpected(duplicate_field_fault(dup));
      }
    }
  }

  std::vector<std::optional<FieldValue>> read(fields.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (it.key() != fields[i].name) continue;
      auto field = read_field(fields[i], it.value());
      if (!field) return without_place(field.error());
      read[i] = std::move(*field);
      break;
    }
  }

  std::vector<FieldValue> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (read[i]) {
      out.push_back(std::move(*read[i]));
      continue;
    }
    auto field = absent_field(fields[i]);
    if (!field) return without_place(field.error());
    out.push_back(std::move(*field));
  }
  return out;
}

JsonResult<std::vector<FieldValue>> read_array(const Json& value, std::span<const FieldSpec> fields) {
  // Elements can only be left off at the end, so the shortest array holds every member up to
  // the last one without a default.
  size_t needed = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!has_default(fields[i])) needed = i + 1;
  }
  const size_t length = value.size();
  if (length > fields.size()) {
    return std::unexpected(
        JsonFault{fmt::format("invalid length {}, expected fewer elements in array", length), std::nullopt});
  }
  if (length < needed) {
    return std::unexpected(
        JsonFault{fmt::format("invalid length {}, expected {} elements in array", length, needed), std::nullopt});
  }
  std::vector<FieldValue> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    auto field = i < length ? read_field(fields[i], value[i]) : absent_field(fields[i]);
    if (!field) return without_place(field.error());
    out.push_back(std::move(*field));
  }
  return out;
}

// A double's shortest decimal digits (the fewest that read back as it): value = sign
// 0.digits x 10^point. No leading zero unless the value is zero, no trailing zero.
struct Shortest {
  bool negative = false;
  std::string digits;
  long point = 0;
};

// From {fmt}'s shortest form, which has the point or an exponent where it likes ("1e+20",
// "1.5e-07", "0.001", "1234.5"); nullopt for inf and nan.
std::optional<Shortest> shortest(double value) {
  char buffer[64];
  const auto written = fmt::format_to_n(buffer, sizeof buffer, "{}", value);
  std::string_view text(buffer, std::min(written.size, sizeof buffer));
  Shortest out;
  if (text.starts_with('-')) {
    out.negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    if (power.starts_with('+')) power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
  }
  const size_t dot = mantissa.find('.');
  out.point = static_cast<long>(dot == std::string_view::npos ? mantissa.size() : dot) + exponent;
  for (char c : mantissa) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.front() == '0') {
    out.digits.erase(0, 1);
    --out.point;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

}  // namespace

std::string plain_decimal(double value) {
  const auto number = shortest(value);
  if (!number) return fmt::format("{}", value);  // inf or nan
  const std::string& digits = number->digits;
  const long point = number->point;
  // The point goes after the first `point` digits: before them with zeros when it is not
  // positive, after them with zeros when there are fewer.
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return number->negative ? "-" + out : out;
}

JsonResult<std::vector<FieldValue>> read_record_fields(const Json& value, std::span<const FieldSpec> fields,
                                                       const std::vector<JsonDuplicate>& duplicates,
                                                       std::string_view pointer) {
  if (value.is_object()) return read_object(value, fields, duplicates, pointer);
  if (value.is_array()) return read_array(value, fields);
  return std::unexpected(JsonFault{json_type_mismatch(value, "an object"), std::nullopt});
}

Result<std::vector<FieldValue>> read_record(const Json& value, std::span<const FieldSpec> fields,
                                            const std::vector<JsonDuplicate>& duplicates, std::string_view pointer) {
  auto read = read_record_fields(value, fields, duplicates, pointer);
  if (!read) return failure(read.error().text());
  return std::move(*read);
}

Result<uint64_t> read_duration(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n < 0) return failure(fmt::format("{} is not a duration in seconds", n));
    return static_cast<uint64_t>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d) || d < 0) {
      return failure(fmt::format("{} is not a duration in seconds", plain_decimal(d)));
    }
    // 2^64 is exact as a double; everything from there on saturates.
    if (d >= 18446744073709551616.0) return k_u64_max;
    return static_cast<uint64_t>(d);
  }
  return failure(json_type_mismatch(value, "a number"));
}

}  // namespace velmora
