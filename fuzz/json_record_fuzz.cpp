// The strict JSON reader, its writers, and the record rules with the product's own record
// tables (gateway answers and the stored session).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "lib/json/record.hpp"

namespace velmora::fuzz {
namespace {

bool is_text_kind(FieldKind kind) { return kind == FieldKind::text || kind == FieldKind::optional_text; }

bool is_optional_kind(FieldKind kind) { return kind == FieldKind::optional_text || kind == FieldKind::optional_u64; }

// What read_duration must give for `value`, worked out from the rules rather than the code.
void check_duration(const Json& value) {
  auto got = read_duration(value);
  if (value.is_number_unsigned()) {
    check(got && *got == value.get<uint64_t>(), "duration of an unsigned number");
  } else if (value.is_number_integer()) {
    check(!got, "negative integer read as a duration");
    check(is_record_message(got.error().message, {}), "duration message", got.error().message);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d < 0) {
      check(!got, "negative number read as a duration");
      check(is_record_message(got.error().message, {}), "duration message", got.error().message);
    } else {
      check(got.has_value(), "non-negative number refused as a duration");
      if (d >= 18446744073709551616.0)
        check(*got == UINT64_MAX, "duration does not saturate");
      else
        check(static_cast<double>(*got) == std::floor(d), "duration fraction not dropped");
    }
  } else {
    check(!got && is_type_mismatch(got.error().message), "duration of a non-number");
  }
}

template <size_t N>
void check_record(const ParsedJson& parsed, const std::array<FieldSpec, N>& fields,
                  std::initializer_list<std::string_view> names) {
  auto got = read_record(parsed.value, fields, parsed.duplicates, "");
  if (!got) {
    check(is_record_message(got.error().message, names), "record message", got.error().message);
    return;
  }
  check(got->size() == N, "one value per field");
  for (size_t i = 0; i < N; ++i) {
    const FieldValue& v = (*got)[i];
    const FieldSpec& f = fields[i];
    if (is_text_kind(f.kind))
      check(!v.number && (v.text || is_optional_kind(f.kind)), "text field shape");
    else
      check(!v.text && (v.number || is_optional_kind(f.kind)), "number field shape");

    // The member the value came from, when there is one.
    const Json* member = nullptr;
    if (parsed.value.is_object()) {
      auto it = parsed.value.find(std::string(f.name));
      if (it != parsed.value.end()) member = &*it;
    } else if (i < parsed.value.size()) {
      member = &parsed.value[i];
    }
    if (!member || member->is_null()) {
      if (f.kind == FieldKind::duration_or_default && !member)
        check(v.number == f.default_value, "default not taken");
      else
        check(!member || is_optional_kind(f.kind), "null accepted for a required field");
      if (member) check(!v.text && !v.number, "null read as a value");
      continue;
    }
    if (is_text_kind(f.kind))
      check(v.text == member->get<std::string>(), "text member read otherwise");
    else if (f.kind == FieldKind::u64 || f.kind == FieldKind::optional_u64)
      check(member->is_number_integer() && v.number == member->get<uint64_t>(), "u64 member read otherwise");
    else
      check(v.number == read_duration(*member).value(), "duration member read otherwise");
  }
}

// The reader against the parser it is built on: both take and refuse the same texts, and give
// the same values, except for what this reader adds (a depth limit, no byte order mark, no
// NUL byte taken for the end of the text, and "-0" kept as a negative zero).
Json with_signed_zero_floats(Json value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == 0) return Json(-0.0);
  if (value.is_structured())
    for (auto& element : value) element = with_signed_zero_floats(element);
  return value;
}

void check_against_parser(std::string_view text, const Result<ParsedJson>& parsed) {
  Json theirs = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed) {
    check(!theirs.is_discarded(), "reader took a text the parser refuses");
    check(same_json(with_signed_zero_floats(std::move(theirs)), parsed->value),
          "reader and parser read different values");
    return;
  }
  if (parsed.error().message.starts_with("recursion limit exceeded") || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos)
    return;
  check(theirs.is_discarded(), "reader refused a text the parser takes", parsed.error().message);
}

// Only the position is checked: a repeat inside a value that a later member of the same name
// replaced is still reported, under a pointer that now names the replacement.
void check_duplicates(const ParsedJson& parsed, std::string_view text) {
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (const JsonDuplicate& d : parsed.duplicates)
    check(d.at.line >= 1 && d.at.line <= lines && d.at.column >= 1, "duplicate position");
}

void check_writers(const Json& value) {
  for (const std::string& text : {write_pretty(value), write_compact(value)}) {
    auto back = read_json(text);
    check(back.has_value(), "written JSON does not read back", text);
    check(same_json(back->value, value), "written JSON reads back otherwise", text);
    check(back->duplicates.empty(), "written JSON has duplicates", text);
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = read_json(text);
  fuzz::check_against_parser(text, parsed);

  // A shallower limit refuses exactly the deeper texts and nothing else.
  auto shallow = read_json(text, JsonReadOptions{.max_depth = 2});
  if (shallow) {
    fuzz::check(parsed && fuzz::same_json(shallow->value, parsed->value), "depth limit changed the value");
  } else if (parsed) {
    fuzz::check(shallow.error().message.starts_with("recursion limit exceeded"), "depth limit gave another failure",
                shallow.error().message);
  }

  if (!parsed) {
    fuzz::check(fuzz::is_reader_message(parsed.error().message), "reader message", parsed.error().message);
    return 0;
  }
  // A NUL byte is valid nowhere in JSON text, not even inside a string.
  fuzz::check(text.find('\0') == std::string_view::npos, "text with a NUL byte read");
  fuzz::check_duplicates(*parsed, text);
  fuzz::check_writers(parsed->value);
  fuzz::check_duration(parsed->value);
  if (parsed->value.is_structured())
    for (const Json& element : parsed->value) fuzz::check_duration(element);

  fuzz::check_record(*parsed, k_token_record, {"access_token", "refresh_token", "expires_in"});
  fuzz::check_record(*parsed, k_discovery_record,
                     {"issuer", "device_authorization_endpoint", "token_endpoint", "gateway_protocol_version"});
  fuzz::check_record(
      *parsed, k_device_authorization_record,
      {"device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"});
  fuzz::check_record(*parsed, k_session_record, {"jwt", "refresh_token", "token_endpoint", "issued_at", "expires_at"});
  (void)json_type_mismatch(parsed->value, "u64");
  return 0;
}
