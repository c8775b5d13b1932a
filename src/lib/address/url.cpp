/*
 * Parses absolute URLs into parts with one canonical spelling and writes them back as text.
 * parse_url cleans the input and hands it to a Parser, a state machine that reads it byte by byte,
 * gathers the current piece in a buffer and stores it in the Url when a delimiter ends it. Hosts
 * go through parse_host, which chooses between IPv6, opaque, IPv4 and domain forms. Scheme and
 * domain case, default ports and unusual IPv4 notations are settled during parsing, so origins can
 * be compared as plain text. There is no base URL to resolve against, so a relative reference is a
 * failure.
 */
#include "lib/address/url.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "lib/address/idna.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

constexpr const char* k_relative_error = "relative URL without a base";
constexpr const char* k_empty_host_error = "empty host";
constexpr const char* k_port_error = "invalid port number";
constexpr const char* k_ipv4_error = "invalid IPv4 address";
constexpr const char* k_ipv6_error = "invalid IPv6 address";
constexpr const char* k_domain_char_error = "invalid domain character";
constexpr const char* k_too_long_error = "URLs more than 4 GB are not supported";

constexpr int k_eof = -1;

// Percent-encode sets. Every byte of a non-ASCII code point is in all of them.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The userinfo set contains the path set, which contains the query set, so a character added to
// query spreads to both. "%" is in no set: an escape already in the input stays as it is and is
// not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Works on single bytes, so a two-byte character such as 0xC3 0xA9 becomes two escapes, "%C3%A9".
void append_encoded(std::string& out, char ch, EncodeSet set) {
  auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  constexpr const char* k_hex = "0123456789ABCDEF";
  out += '%';
  out += k_hex[c >> 4];
  out += k_hex[c & 0xF];
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits after it is kept, so "%4" and "%zz" pass unchanged. Decoded
    // output is not read again: "%2541" gives "%41", not "A".
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(ascii_hex_value(in[i + 1]) * 16 + ascii_hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The parser leaves out a port equal to this one. "file" is a special scheme but has no default,
// hence nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The form with ":" only. The path state rewrites a leading "C|" to "C:" before storing it, so
// stored segments need no test for "|".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

// Path segments are never percent-decoded, so the escaped spellings must be recognised here;
// otherwise "/a/%2e%2e/b" would keep a parent step that "/a/../b" resolves.
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Anything at or above 2^32 is kept as this, so that no part can overflow.
constexpr std::uint64_t k_ipv4_too_big = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hex or "0" octal; nullopt when it is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" is too short for either prefix and stays decimal. "0x" with nothing after it leaves
  // no digits to refuse and reads as 0, and "010" reads as 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = ascii_hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    // Capping at every step keeps the next multiplication in range: 2^40 * 16 + 15 is far below
    // 2^64. The cap is still above every limit parse_ipv4 tests, so an oversized part is refused
    // there.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), k_ipv4_too_big);
  }
  return value;
}

// Whether the last label (a trailing empty label aside) is a number, so the host must be IPv4.
bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // Digits alone are enough, even when they are no valid number: "host.09" has a bad octal label,
  // and it must fail as an IPv4 address instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  // More than three dots means more than four parts. The shift below relies on this: with at most
  // four parts, 5 - size is at least 1.
  if (std::count(s.begin(), s.end(), '.') > 3) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    auto n = parse_ipv4_number(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier ones leave. In "127.1" there are two parts, so
  // the last must be below 2^24; the sum is then 1 + (127 << 24), which is 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// The host of a scheme that is not special keeps its case and its escapes and is never read as
// IPv4. Empty input is allowed and gives the empty kind.
Result<Host> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure(k_domain_char_error);
  std::string out;
  for (char c : input) append_encoded(out, c, EncodeSet::c0_control);
  return Host{out.empty() ? HostKind::empty : HostKind::opaque, std::move(out)};
}

// The parser's state between code points.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Each state handles one byte and may move m_pointer. The loop in run() adds one after every step,
// so --m_pointer means "read this byte again in the next state" and ++m_pointer means "skip one
// more". An object parses one input only, because run() moves the result out.
class Parser {
 public:
  explicit Parser(std::string input) : m_input(std::move(input)) {}

  Result<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(m_input.size());
    for (m_pointer = 0;; ++m_pointer) {
      // The end of input is passed to the states as a code of its own, since it ends a host, port
      // or path just as a delimiter does.
      int c = m_pointer < n ? static_cast<unsigned char>(m_input[static_cast<size_t>(m_pointer)]) : k_eof;
      VELMORA_TRY(step(c));
      if (m_pointer >= n) break;
    }
    return std::move(m_url);
  }

 private:
  bool special() const { return m_special; }

  // Whether the input after the current code point starts with `s`.
  bool remaining_starts_with(std::string_view s) const {
    auto next = static_cast<size_t>(m_pointer + 1);
    // At the end of input `next` is one past the size, where substr would throw; the comparison
    // answers false first.
    return next <= m_input.size() && std::string_view(m_input).substr(next).starts_with(s);
  }

  void shorten_path() {
    auto& path = m_url.path;
    if (m_url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  Result<void> step(int c) {
    switch (m_state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          m_buffer += ascii_lower(static_cast<char>(c));
          m_state = State::scheme;
          return {};
        }
        return failure(k_relative_error);

      case State::scheme:
        if (c != k_eof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          m_buffer += ascii_lower(static_cast<char>(c));
          return {};
        }
        if (c != ':') return failure(k_relative_error);
        // Empties the buffer as well, because the next states collect their own text in it.
        m_url.scheme = std::exchange(m_buffer, {});
        m_special = is_special_scheme(m_url.scheme);
        if (m_url.scheme == "file") {
          m_state = State::file;
        } else if (m_special) {
          m_state = State::special_authority_slashes;
        } else if (remaining_starts_with("/")) {
          m_state = State::path_or_authority;
          ++m_pointer;
        } else {
          m_url.opaque_path = true;
          // An opaque path is one string kept in the first segment. The opaque_path state appends
          // to path[0], so that segment must exist beforehand.
          m_url.path.assign(1, std::string());
          m_state = State::opaque_path;
        }
        return {};

      case State::special_authority_slashes:
        m_state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with("/"))
          ++m_pointer;
        else
          --m_pointer;
        return {};

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          m_state = State::authority;
          --m_pointer;
        }
        return {};

      case State::path_or_authority:
        if (c == '/') {
          m_state = State::authority;
        } else {
          m_state = State::path;
          --m_pointer;
        }
        return {};

      case State::authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back in escaped
          // form. "a@b@gw" gives the user name "a%40b" and the host "gw".
          if (m_at_sign_seen) m_buffer.insert(0, "%40");
          m_at_sign_seen = true;
          for (char b : m_buffer) {
            // Only the first ":" separates name from password. A later one goes into the password
            // as "%3A".
            if (b == ':' && !m_password_token_seen) {
              m_password_token_seen = true;
              continue;
            }
            append_encoded(m_password_token_seen ? m_url.password : m_url.username, b, EncodeSet::userinfo);
          }
          m_buffer.clear();
          return {};
        }
        if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (m_at_sign_seen && m_buffer.empty()) return failure(k_empty_host_error);
          m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
          m_buffer.clear();
          m_state = State::host;
          return {};
        }
        m_buffer += static_cast<char>(c);
        return {};

      case State::host:
        // Inside brackets a colon is part of an IPv6 address and not the start of a port.
        if (c == ':' && !m_inside_brackets) {
          if (m_buffer.empty()) return failure(k_empty_host_error);
          auto host = VELMORA_TRY(parse_host(m_buffer, special() ? OpaqueHost::no : OpaqueHost::yes));
          m_url.host = std::move(host);
          m_buffer.clear();
          m_state = State::port;
          return {};
        }
        if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --m_pointer;
          if (special() && m_buffer.empty()) return failure(k_empty_host_error);
          auto host = VELMORA_TRY(parse_host(m_buffer, special() ? OpaqueHost::no : OpaqueHost::yes));
          m_url.host = std::move(host);
          m_buffer.clear();
          m_state = State::path_start;
          return {};
        }
        if (c == '[') m_inside_brackets = true;
        if (c == ']') m_inside_brackets = false;
        m_buffer += static_cast<char>(c);
        return {};

      case State::port:
        if (is_ascii_digit(c)) {
          // Leading zeros do not count towards the limit, and the value cannot overflow.
          if (m_port_value <= 0xFFFF) m_port_value = m_port_value * 10 + static_cast<unsigned>(c - '0');
          m_port_digits = true;
          return {};
        }
        if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (m_port_digits) {
            if (m_port_value > 0xFFFF) return failure(k_port_error);
            auto port = static_cast<std::uint16_t>(m_port_value);
            if (default_port(m_url.scheme) == port)
              m_url.port.reset();
            else
              m_url.port = port;
          }
          m_state = State::path_start;
          --m_pointer;
          return {};
        }
        return failure(k_port_error);

      case State::file:
        // Set before anything else is read, so that every file URL has a host, if an empty one.
        m_url.host = Host{};
        if (c == '/' || c == '\\') {
          m_state = State::file_slash;
        } else {
          m_state = State::path;
          --m_pointer;
        }
        return {};

      case State::file_slash:
        if (c == '/' || c == '\\') {
          m_state = State::file_host;
        } else {
          m_state = State::path;
          --m_pointer;
        }
        return {};

      case State::file_host:
        if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --m_pointer;
          if (is_windows_drive_letter(m_buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            m_state = State::path;
          } else if (m_buffer.empty()) {
            m_url.host = Host{};
            m_state = State::path_start;
          } else {
            auto host = VELMORA_TRY(parse_host(m_buffer, OpaqueHost::no));
            // "localhost" and no host mean the same for a file, so both are stored as the empty
            // host.
            if (host.text == "localhost") host = Host{};
            m_url.host = std::move(host);
            m_buffer.clear();
            m_state = State::path_start;
          }
          return {};
        }
        m_buffer += static_cast<char>(c);
        return {};

      case State::path_start:
        if (special()) {
          m_state = State::path;
          if (c != '/' && c != '\\') --m_pointer;
        } else if (c == '?') {
          m_url.query.emplace();
          m_state = State::query;
        } else if (c == '#') {
          m_url.fragment.emplace();
          m_state = State::fragment;
        } else if (c != k_eof) {
          m_state = State::path;
          if (c != '/') --m_pointer;
        }
        return {};

      case State::path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == k_eof || slash || c == '?' || c == '#') {
          if (is_double_dot(m_buffer)) {
            shorten_path();
            // Dot segments that end the path leave a trailing slash: "/a/b/.." drops "b" and adds
            // an empty segment, giving "/a/". When a slash follows, the next segment takes that
            // place.
            if (!slash) m_url.path.emplace_back();
          } else if (is_single_dot(m_buffer)) {
            if (!slash) m_url.path.emplace_back();
          } else {
            if (m_url.scheme == "file" && m_url.path.empty() && is_windows_drive_letter(m_buffer)) m_buffer[1] = ':';
            m_url.path.push_back(m_buffer);
          }
          m_buffer.clear();
          if (c == '?') {
            // From here on the query is present even if it stays empty. href() then keeps the bare
            // "?", and normalize_gateway refuses such an address.
            m_url.query.emplace();
            m_state = State::query;
          } else if (c == '#') {
            m_url.fragment.emplace();
            m_state = State::fragment;
          }
          return {};
        }
        append_encoded(m_buffer, static_cast<char>(c), EncodeSet::path);
        return {};
      }

      case State::opaque_path:
        if (c == '?') {
          m_url.query.emplace();
          m_state = State::query;
        } else if (c == '#') {
          m_url.fragment.emplace();
          m_state = State::fragment;
        } else if (c == ' ') {
          // A space just before "?" or "#" is encoded so that it cannot end up trailing.
          if (remaining_starts_with("?") || remaining_starts_with("#"))
            m_url.path[0] += "%20";
          else
            m_url.path[0] += ' ';
        } else if (c != k_eof) {
          append_encoded(m_url.path[0], static_cast<char>(c), EncodeSet::c0_control);
        }
        return {};

      case State::query:
        if (c == '#') {
          m_url.fragment.emplace();
          m_state = State::fragment;
        } else if (c != k_eof) {
          // Special schemes also encode the single quote, which other schemes leave as it is.
          append_encoded(*m_url.query, static_cast<char>(c), special() ? EncodeSet::special_query : EncodeSet::query);
        }
        return {};

      case State::fragment:
        if (c != k_eof) append_encoded(*m_url.fragment, static_cast<char>(c), EncodeSet::fragment);
        return {};
    }
    return {};
  }

  std::string m_input;
  // Index of the byte being read. It equals the input size at the end and moves back when a state
  // hands its byte on.
  std::ptrdiff_t m_pointer = 0;
  State m_state = State::scheme_start;
  // Unfinished text of the current scheme, credentials, host or path segment. Each state leaves it
  // empty for the next, apart from the drive letter in file_host.
  std::string m_buffer;
  Url m_url;
  // Set once the scheme is complete; it decides whether a backslash counts as a slash and whether
  // a host is a domain or opaque.
  bool m_special = false;
  bool m_at_sign_seen = false;
  bool m_inside_brackets = false;
  bool m_password_token_seen = false;
  // Stops growing once above 65535, so it tells only that the port is too large, not its value.
  // Zero means a real port 0 only when m_port_digits is set.
  unsigned m_port_value = 0;
  bool m_port_digits = false;
};

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The code point of `input` at `i` as the IPv6 parser reads it, k_eof past the end.
int ipv6_code_at(std::string_view input, size_t i) {
  return i < input.size() ? static_cast<unsigned char>(input[i]) : k_eof;
}

// The dotted IPv4 tail of an IPv6 address ("::ffff:192.0.2.1"), read from `p` to the end into
// the two pieces from `piece_index` on, which moves past them. False for a tail the parser
// rejects: no room for two pieces, not four numbers, a leading zero, a number above 255.
bool read_ipv4_tail(std::string_view input, size_t p, Ipv6Address& address, size_t& piece_index) {
  auto at = [&](size_t i) { return ipv6_code_at(input, i); };
  // The tail takes two pieces of 16 bits, so it can start at index 6 at the latest.
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (at(p) != k_eof) {
    std::optional<unsigned> ipv4_piece;
    if (numbers_seen > 0) {
      if (at(p) == '.' && numbers_seen < 4)
        ++p;
      else
        return false;
    }
    if (!is_ascii_digit(at(p))) return false;
    while (is_ascii_digit(at(p))) {
      auto number = static_cast<unsigned>(at(p) - '0');
      // A digit after a leading zero is refused, so "01" fails here, unlike in parse_ipv4, which
      // reads it as octal.
      if (!ipv4_piece)
        ipv4_piece = number;
      else if (*ipv4_piece == 0)
        return false;
      else
        ipv4_piece = *ipv4_piece * 10 + number;
      if (*ipv4_piece > 255) return false;
      ++p;
    }
    // Two numbers share a piece, the first moving up by eight bits when the second arrives: 192
    // and 0 give 0xC000, 2 and 1 give 0x0201. The piece must be zero before the first one.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// Moves the pieces after the "::" at `compress` to the end, the zeros between; `piece_index` is
// the count of pieces read. False when there is no "::" and fewer than eight pieces were read.
bool expand_compressed(Ipv6Address& address, size_t piece_index, std::optional<size_t> compress) {
  if (!compress) return piece_index == 8;
  size_t swaps = piece_index - *compress;
  piece_index = 7;
  while (piece_index != 0 && swaps > 0) {
    // Goes from the last piece backwards. For "::1" the value was read into index 1 with
    // `compress` at 1, so one swap puts it at index 7 and brings a zero to index 1.
    std::swap(address[piece_index], address[*compress + swaps - 1]);
    --piece_index;
    --swaps;
  }
  return true;
}

}  // namespace

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return ipv6_code_at(input, i); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself, which is still zero, so it always stands for at least
    // one.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != k_eof) {
    // Everything that follows needs a free slot in the array, and this check keeps the writes
    // below within its eight pieces.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros belong to each.
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // A fifth hex digit is left unread and then refused below, as it is neither a colon nor the
    // end.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(ascii_hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number, so the tail starts again in
      // front of them.
      if (!read_ipv4_tail(input, p - length, address, piece_index)) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // The colon must lead to another piece: "1:" fails, while "1::" passes because a second
      // colon follows.
      if (at(p) == k_eof) return std::nullopt;
    } else if (at(p) != k_eof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (!expand_compressed(address, piece_index, compress)) return std::nullopt;
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of zero pieces, if it is longer than one.
  std::optional<size_t> compress;
  // Starting at one with a strict comparison leaves a single zero piece written out and keeps the
  // first of two equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its own colon, so one more is enough: "1:"
      // and ":" and "2" make "1::2". At the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// Brackets mean IPv6 for every scheme, so they are tested before the opaque case.
Result<Host> parse_host(std::string_view input, OpaqueHost opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return failure(k_ipv6_error);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return failure(k_ipv6_error);
    return Host{HostKind::ipv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (opaque == OpaqueHost::yes) return parse_opaque_host(input);
  auto ascii = VELMORA_TRY(domain_to_ascii(lossy_utf8(percent_decode(input))));
  if (ends_in_a_number(ascii)) {
    auto ipv4 = parse_ipv4(ascii);
    if (!ipv4) return failure(k_ipv4_error);
    return Host{HostKind::ipv4, serialize_ipv4(*ipv4)};
  }
  return Host{HostKind::domain, std::move(ascii)};
}

Result<Url> parse_url(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return failure(k_too_long_error);
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, so the
  // parser never meets them. A space in the middle stays and is left to the states.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  return Parser(lossy_utf8(cleaned)).run();
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  // An opaque path has no segments to join, so no slash is put in front.
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name is still written, as ":p@". An empty password leaves no colon
    // behind, so "u:@h" comes back as "u@h".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading back as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_and_port() const {
  if (!host) return {};
  if (!port) return host->text;
  return fmt::format("{}:{}", host->text, *port);
}

std::string Url::hostname() const { return host ? host->text : std::string(); }

std::string Url::port_text() const { return port ? fmt::format("{}", *port) : std::string(); }

// An empty query and an absent one both give an empty string here, while href() tells them apart.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

}  // namespace velmora
