#include "lib/json/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {
namespace {

// Feeds the parser one byte at a time and counts what it has taken, so the handler knows
// where the parser stands when a callback fires.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* at, size_t* consumed) : m_at(at), m_consumed(consumed) {}

  // The parser takes a NUL byte for the end of the text and would accept a value followed by
  // one and anything at all after it. It is shown another byte that is never valid outside a
  // string (inside one, both are control characters), so it is refused where it stands.
  reference operator*() const { return *m_at == '\0' ? '\x01' : *m_at; }
  CountingIterator& operator++() {
    ++m_at;
    if (m_consumed != nullptr) ++*m_consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.m_at == b.m_at; }

 private:
  const char* m_at = nullptr;
  size_t* m_consumed = nullptr;
};

// Line and column of the `count`-th byte of `text` (1-based); a count past the end names the
// place just after the last byte.
JsonPosition position_of(std::string_view text, size_t count) {
  const size_t index = count == 0 ? 0 : count - 1;
  JsonPosition at{1, 1};
  size_t line_start = 0;
  const size_t scan_end = std::min(index, text.size());
  for (size_t i = 0; i < scan_end; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = index - line_start + 1;
  return at;
}

// nlohmann reports every syntax error with one id and the byte count it had read. Its message
// text is not looked at (it quotes raw input, which can be a secret): the failing token is found
// again in our own text and named in our own words.
constexpr int k_syntax_error_id = 101;
constexpr int k_number_overflow_id = 406;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

// The first fault in the string token that starts at `text[start]` (a quote), in the parser's
// order of checks, or nullptr when the string is well formed. `end` is set past what was read.
const char* string_fault(std::string_view text, size_t start, size_t& end) {
  size_t i = start + 1;
  auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 256U; };
  // The value of the four hex digits from `k` on, or -1.
  auto hex4 = [&](size_t k) {
    int value = 0;
    for (size_t n = 0; n < 4; ++n) {
      if (k + n >= text.size() || !is_ascii_hex(text[k + n])) return -1;
      const char c = text[k + n];
      value = value * 16 + ascii_hex_value(c);
    }
    return value;
  };
  for (;;) {
    const unsigned c = at(i);
    if (c == 256U) return "EOF while parsing a string";
    if (c == '"') {
      end = i + 1;
      return nullptr;
    }
    if (c == '\\') {
      const unsigned e = at(i + 1);
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (e != 'u') return "invalid escape";
      const int first = hex4(i + 2);
      if (first < 0) return "invalid escape";
      i += 6;
      if (first >= 0xDC00 && first <= 0xDFFF) return "invalid unicode code point";
      if (first >= 0xD800 && first <= 0xDBFF) {
        if (at(i) != '\\' || at(i + 1) != 'u') return "invalid unicode code point";
        const int second = hex4(i + 2);
        if (second < 0) return "invalid escape";
        if (second < 0xDC00 || second > 0xDFFF) return "invalid unicode code point";
        i += 6;
      }
      continue;
    }
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) return "invalid UTF-8 in string";
    i += length;
  }
}

// Past the number token that starts at `text[start]`, or nullopt when the number grammar breaks
// off where it needs a digit.
std::optional<size_t> number_end(std::string_view text, size_t start) {
  size_t i = start;
  auto digit_at = [&](size_t k) { return k < text.size() && is_ascii_digit(text[k]); };
  auto digits = [&] {
    while (digit_at(i)) ++i;
  };
  if (text[i] == '-') ++i;
  if (!digit_at(i)) return std::nullopt;
  if (text[i++] != '0') digits();
  if (i < text.size() && text[i] == '.') {
    if (!digit_at(++i)) return std::nullopt;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit_at(i)) return std::nullopt;
    digits();
  }
  return i;
}

// The token the parser stopped at, found by reading the tokens before it again: they all read
// well, so their bounds are plain. The failing one is the first that is malformed or that ends
// where the parser stopped (`stop`, its byte count).
struct FailingToken {
  const char* fault = nullptr;  // our words for a malformed string or number
  char before = '\0';           // the structural byte just before it, if any
};

FailingToken find_failing_token(std::string_view text, size_t stop) {
  FailingToken found;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i >= text.size()) return found;  // the end of the input
    const char c = text[i];
    size_t end = i + 1;
    if (c == '"') {
      if (const char* fault = string_fault(text, i, end)) {
        found.fault = fault;
        return found;
      }
    } else if (c == '-' || is_ascii_digit(c)) {
      const auto past = number_end(text, i);
      if (!past) {
        found.fault = "invalid number";
        return found;
      }
      end = *past;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!text.substr(i).starts_with(word)) return found;
      end = i + word.size();
    } else if (!is_structural(c)) {
      return found;  // no token starts with this byte
    }
    if (end >= stop) return found;
    found.before = is_structural(c) ? c : '\0';
    i = end;
  }
}

class DomBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DomBuilder(std::string_view text, const size_t* consumed, size_t max_depth)
      : m_text(text), m_consumed(consumed), m_max_depth(max_depth) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    // The lexer gives a signed integer only for text with a minus sign, so a zero here was
    // written "-0"; a double keeps its sign, which no integer kind can.
    if (v == 0) return scalar(Json(-0.0));
    return scalar(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t& /*text*/) { return scalar(Json(v)); }
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(binary_t& v) { return scalar(Json::binary(std::move(v))); }

  bool start_object(size_t /*elements*/) { return open(Json::object()); }
  bool start_array(size_t /*elements*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    // The object's members are a vector: finding a name by scanning it would make reading an
    // object of n members take n^2 steps, so large objects get an index while they are read.
    auto& members =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(*m_stack.back()->get_ptr<Json::object_t*>());
    auto& index = m_indexes.back();
    std::optional<size_t> found;
    if (index.empty()) {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == name) found = i;
      if (members.size() >= k_index_from) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
    } else if (auto it = index.find(name); it != index.end()) {
      found = it->second;
    }
    if (found) {
      m_duplicates.push_back(JsonDuplicate{m_pointers.back(), name, position_of(m_text, *m_consumed)});
      // A repeated name's later value lands at the first occurrence's place.
      m_member = &members[*found].second;
    } else {
      if (!index.empty()) index.emplace(name, members.size());
      members.emplace_back(name, Json());
      m_member = &members.back().second;
    }
    m_key = std::move(name);
    m_last = Last::key;
    return true;
  }

  bool parse_error(size_t position, const std::string& /*last_token: raw input*/,
                   const nlohmann::detail::exception& ex) {
    m_fault = JsonFault{syntax_message(position, ex.id), position_of(m_text, position)};
    return false;
  }

  bool failed() const { return !m_fault.message.empty(); }
  JsonFault take_fault() { return std::move(m_fault); }
  ParsedJson take() { return ParsedJson{std::move(m_root), std::move(m_duplicates)}; }

 private:
  // What the parser last took, which tells what it expected next.
  enum class Last { nothing, object_start, array_start, key, value };

  // Our words for the parser's failure `id` with `position` bytes read.
  std::string syntax_message(size_t position, int id) const {
    if (id == k_number_overflow_id) return "number out of range";
    if (m_root_done) return "trailing characters";
    const FailingToken token = id == k_syntax_error_id ? find_failing_token(m_text, position) : FailingToken{};
    if (token.fault != nullptr) return token.fault;
    if (position > m_text.size()) {
      if (m_stack.empty()) return "EOF while parsing a value";
      return m_stack.back()->is_object() ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    // A separator just before the failing token was taken, and moved the parser on.
    switch (m_last) {
      case Last::nothing:
      case Last::array_start: return "expected value";
      case Last::object_start: return "key must be a string";
      case Last::key: return token.before == ':' ? "expected value" : "expected `:`";
      case Last::value: break;
    }
    if (m_stack.back()->is_object()) return token.before == ',' ? "key must be a string" : "expected `,` or `}`";
    return token.before == ',' ? "expected value" : "expected `,` or `]`";
  }

  // Puts `value` where the parser is (the root, the next array element, or the member whose
  // name came last) and gives its address.
  Json* place(Json value) {
    if (m_stack.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *m_member = std::move(value);
    return m_member;
  }

  bool scalar(Json value) {
    place(std::move(value));
    m_last = Last::value;
    if (m_stack.empty()) m_root_done = true;
    return true;
  }

  bool open(Json container) {
    if (m_stack.size() + 1 > m_max_depth) {
      m_fault = JsonFault{"recursion limit exceeded", position_of(m_text, *m_consumed)};
      return false;
    }
    m_last = container.is_object() ? Last::object_start : Last::array_start;
    std::string pointer;
    if (!m_stack.empty()) {
      const Json& parent = *m_stack.back();
      pointer =
          m_pointers.back() + "/" + (parent.is_array() ? std::to_string(parent.size()) : escape_pointer_token(m_key));
    }
    m_stack.push_back(place(std::move(container)));
    m_pointers.push_back(std::move(pointer));
    m_indexes.emplace_back();
    return true;
  }

  bool close() {
    m_stack.pop_back();
    m_pointers.pop_back();
    m_indexes.pop_back();
    m_last = Last::value;
    if (m_stack.empty()) m_root_done = true;
    return true;
  }

  std::string_view m_text;
  const size_t* m_consumed;
  size_t m_max_depth;
  Json m_root;
  std::vector<Json*> m_stack;
  std::vector<std::string> m_pointers;
  static constexpr size_t k_index_from = 16;
  std::vector<std::unordered_map<std::string, size_t>> m_indexes;  // per open container
  Json* m_member = nullptr;
  std::string m_key;
  std::vector<JsonDuplicate> m_duplicates;
  bool m_root_done = false;
  Last m_last = Last::nothing;
  JsonFault m_fault;
};

std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

}  // namespace

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonFault::text() const {
  if (!at) return message;
  return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

JsonFault duplicate_field_fault(const JsonDuplicate& d) {
  return JsonFault{fmt::format("duplicate field `{}`", d.key), d.at};
}

std::string duplicate_field_message(const JsonDuplicate& d) { return duplicate_field_fault(d).text(); }

JsonResult<ParsedJson> parse_json(std::string_view text, JsonReadOptions options) {
  // The parser would skip a byte order mark; it is not JSON whitespace.
  if (text.starts_with('\xEF')) return std::unexpected(JsonFault{"expected value", JsonPosition{1, 1}});
  size_t consumed = 0;
  DomBuilder builder(text, &consumed, options.max_depth);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), nullptr);
  const bool ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.failed()) {
    if (!builder.failed()) return std::unexpected(JsonFault{"invalid JSON", JsonPosition{1, 1}});
    return std::unexpected(builder.take_fault());
  }
  return builder.take();
}

Result<ParsedJson> read_json(std::string_view text, JsonReadOptions options) {
  auto parsed = parse_json(text, options);
  if (!parsed) return failure(parsed.error().text());
  return std::move(*parsed);
}

std::string json_type_mismatch(const Json& value, std::string_view expected) {
  // Strings are never quoted: the value may be a secret.
  switch (value.type()) {
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return fmt::format("invalid type: {} `{}`, expected {}", kind_name(value), value.dump(), expected);
    default: return fmt::format("invalid type: {}, expected {}", kind_name(value), expected);
  }
}

std::string write_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string write_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void set_member(Json& obj, std::string_view key, Json value) { obj[std::string(key)] = std::move(value); }

std::optional<Json> remove_member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto found = obj.find(std::string(key));
  if (found == obj.end()) return std::nullopt;
  Json removed = std::move(found.value());
  // Keys are const inside the object, so the hole is filled by rebuilding its vector of members:
  // the last member takes the removed one's place and every other member stays where it was.
  // Built directly, not by name, so that a large object is rebuilt in one pass.
  using Members = std::vector<std::pair<const std::string, Json>>;
  auto& members = static_cast<Members&>(*obj.get_ptr<Json::object_t*>());
  const size_t hole = static_cast<size_t>(std::distance(obj.begin(), found));
  const size_t count = members.size();
  Members rebuilt;
  rebuilt.reserve(count - 1);
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t from = i == hole ? count - 1 : i;
    rebuilt.emplace_back(members[from].first, std::move(members[from].second));
  }
  members.swap(rebuilt);
  return removed;
}

namespace {

// Appends a text of `value` that two values share exactly when they are equal by kind and value:
// numbers tagged by kind (1 and 1.0 differ; nlohmann's own == would let a union drop one),
// strings by their length and bytes, object members in name order (member order does not count).
void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (const auto* member : members) {
        fmt::format_to(std::back_inserter(out), "{}:{}", member->first.size(), member->first);
        append_canonical(out, member->second);
      }
      out += '}';
      return;
    }
    case Json::value_t::array:
      out += '[';
      for (const Json& element : value) append_canonical(out, element);
      out += ']';
      return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      fmt::format_to(std::back_inserter(out), "s{}:{}", text.size(), text);
      return;
    }
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "u{};", value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "i{};", value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_float: {
      // -0.0 and 0.0 are the same value; the shortest round-trip spelling tells all others apart.
      const double d = value.get<double>();
      fmt::format_to(std::back_inserter(out), "d{};", d == 0 ? 0.0 : d);
      return;
    }
    case Json::value_t::boolean: out += value.get<bool>() ? 't' : 'f'; return;
    default: out += 'n'; return;
  }
}

}  // namespace

std::string json_identity(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

}  // namespace velmora
