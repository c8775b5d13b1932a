#include "lib/json.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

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
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.m_at == b.m_at;
  }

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


// The parser's own exception text quotes raw input after "last read:", and the input can be a
// secret. Only the fixed parts before that are looked at, and our own wording is produced.
struct ParserFault {
  std::string context;  // "value", "object key", "object separator", "object", "array"
  std::string detail;   // the lexer's fixed message, or "unexpected ..." with a token name
};

ParserFault split_parser_message(std::string_view what) {
  ParserFault fault;
  constexpr std::string_view k_while = "while parsing ";
  constexpr std::string_view k_dash = " - ";
  size_t start = what.find("syntax error ");
  if (start == std::string_view::npos) return fault;
  std::string_view rest = what.substr(start);
  const size_t dash = rest.find(k_dash);
  if (dash == std::string_view::npos) return fault;
  std::string_view head = rest.substr(0, dash);
  if (const size_t w = head.find(k_while); w != std::string_view::npos) {
    fault.context = std::string(head.substr(w + k_while.size()));
  }
  std::string_view detail = rest.substr(dash + k_dash.size());
  if (const size_t last = detail.find("; last read: "); last != std::string_view::npos) {
    detail = detail.substr(0, last);
  } else if (const size_t expected = detail.find("; expected "); expected != std::string_view::npos) {
    detail = detail.substr(0, expected);
  }
  fault.detail = std::string(detail);
  return fault;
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
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        *m_stack.back()->get_ptr<Json::object_t*>());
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
      m_duplicates.push_back(
          JsonDuplicate{m_pointers.back(), name, position_of(m_text, *m_consumed)});
      // A repeated name's later value lands at the first occurrence's place.
      m_member = &members[*found].second;
    } else {
      if (!index.empty()) index.emplace(name, members.size());
      members.emplace_back(name, Json());
      m_member = &members.back().second;
    }
    m_key = std::move(name);
    return true;
  }

  bool parse_error(size_t position, const std::string& /*last_token: raw input*/,
                   const nlohmann::detail::exception& ex) {
    m_error_at = position_of(m_text, position);
    const bool at_end = position > m_text.size();
    if (ex.id == 406) {
      m_error = "number out of range";
      return false;
    }
    const ParserFault fault = split_parser_message(ex.what());
    const std::string& d = fault.detail;
    if (m_root_done) {
      m_error = "trailing characters";
    } else if (d.starts_with("invalid string: control character")) {
      m_error = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (d.starts_with("invalid string: missing closing quote")) {
      m_error = "EOF while parsing a string";
    } else if (d.starts_with("invalid string: forbidden character after backslash") ||
               d.starts_with("invalid string: '\\u' must be followed by 4 hex digits")) {
      m_error = "invalid escape";
    } else if (d.starts_with("invalid string: surrogate")) {
      m_error = "invalid unicode code point";
    } else if (d.starts_with("invalid string: ill-formed UTF-8 byte")) {
      m_error = "invalid UTF-8 in string";
    } else if (d.starts_with("invalid number")) {
      m_error = "invalid number";
    } else if (at_end) {
      if (m_stack.empty()) {
        m_error = "EOF while parsing a value";
      } else if (m_stack.back()->is_object()) {
        m_error = "EOF while parsing an object";
      } else {
        m_error = "EOF while parsing a list";
      }
    } else if (fault.context == "object key") {
      m_error = "key must be a string";
    } else if (fault.context == "object separator") {
      m_error = "expected `:`";
    } else if (fault.context == "object") {
      m_error = "expected `,` or `}`";
    } else if (fault.context == "array") {
      m_error = "expected `,` or `]`";
    } else {
      m_error = "expected value";
    }
    return false;
  }

  bool failed() const { return !m_error.empty(); }
  std::string error_text() const {
    return fmt::format("{} at line {} column {}", m_error, m_error_at.line, m_error_at.column);
  }
  ParsedJson take() { return ParsedJson{std::move(m_root), std::move(m_duplicates)}; }

 private:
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
    if (m_stack.empty()) m_root_done = true;
    return true;
  }

  bool open(Json container) {
    if (m_stack.size() + 1 > m_max_depth) {
      m_error = "recursion limit exceeded";
      m_error_at = position_of(m_text, *m_consumed);
      return false;
    }
    std::string pointer;
    if (!m_stack.empty()) {
      const Json& parent = *m_stack.back();
      pointer = m_pointers.back() + "/" +
                (parent.is_array() ? std::to_string(parent.size()) : escape_pointer_token(m_key));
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
  std::string m_error;
  JsonPosition m_error_at;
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

std::string duplicate_field_message(const JsonDuplicate& d) {
  return fmt::format("duplicate field `{}` at line {} column {}", d.key, d.at.line, d.at.column);
}

Result<ParsedJson> read_json(std::string_view text, JsonReadOptions options) {
  // The parser would skip a byte order mark; it is not JSON whitespace.
  if (text.starts_with('\xEF')) return failure("expected value at line 1 column 1");
  size_t consumed = 0;
  DomBuilder builder(text, &consumed, options.max_depth);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), nullptr);
  const bool ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.failed()) {
    if (!builder.failed()) return failure("invalid JSON at line 1 column 1");
    return failure(builder.error_text());
  }
  return builder.take();
}

std::string json_type_mismatch(const Json& value, std::string_view expected) {
  // Strings are never quoted: the value may be a secret.
  switch (value.type()) {
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return fmt::format("invalid type: {} `{}`, expected {}", kind_name(value), value.dump(),
                         expected);
    default:
      return fmt::format("invalid type: {}, expected {}", kind_name(value), expected);
  }
}

std::string write_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string write_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void set_member(Json& obj, std::string_view key, Json value) {
  obj[std::string(key)] = std::move(value);
}

std::optional<Json> remove_member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto found = obj.find(std::string(key));
  if (found == obj.end()) return std::nullopt;
  Json removed = std::move(found.value());
  // Keys are const inside the object, so the hole is filled by rebuilding it: the last member
  // takes the removed one's place and every other member stays where it was.
  const size_t hole = static_cast<size_t>(std::distance(obj.begin(), found));
  const size_t count = obj.size();
  Json rebuilt = Json::object();
  std::vector<std::pair<std::string, Json*>> members;
  members.reserve(count);
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), &it.value());
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t from = i == hole ? count - 1 : i;
    rebuilt[members[from].first] = std::move(*members[from].second);
  }
  obj = std::move(rebuilt);
  return removed;
}

}  // namespace velmora
