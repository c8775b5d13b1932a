#include "lib/base/redaction.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/ascii.hpp"

namespace velmora {

namespace {

// Where the user information of `text` lies: [begin, end) ends just before its "@"; begin ==
// end when there is none.
std::pair<size_t, size_t> userinfo_span(std::string_view text) {
  size_t start = 0;
  auto scheme_char = [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; };
  if (size_t colon = text.find(':'); colon != std::string_view::npos && colon > 0 && is_ascii_alpha(text[0])) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && scheme_char(text[i]);
    if (scheme) start = colon + 1;
  }
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  size_t end = text.find_first_of("/\\?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {start, start};
  return {start, start + at};
}

}  // namespace

std::string withheld_query(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!out.empty()) out += '&';
    auto eq = pair.find('=');
    out += eq == std::string_view::npos ? std::string_view("\u2026") : pair.substr(0, eq);
    if (eq != std::string_view::npos) out += "=\u2026";
  }
  return out;
}

std::string without_userinfo(std::string_view text) {
  auto [begin, end] = userinfo_span(text);
  if (begin == end) return std::string(text);
  return fmt::format("{}\u2026{}", text.substr(0, begin), text.substr(end));
}

std::string without_credentials(std::string_view text) {
  std::string out = without_userinfo(text);
  // An OAuth answer in a fragment carries tokens ("#access_token=…").
  size_t hash = out.find('#');
  if (hash == std::string::npos || hash + 1 == out.size()) return out;
  return fmt::format("{}#{}", out.substr(0, hash), withheld_query(std::string_view(out).substr(hash + 1)));
}

std::string redacted_address(std::string_view text) {
  std::string out = without_credentials(text);
  const size_t hash = out.find('#');
  size_t question = out.find('?');
  if (question == std::string::npos || question > hash) return out;
  std::string_view query =
      std::string_view(out).substr(question + 1, hash == std::string::npos ? hash : hash - question - 1);
  std::string rest = hash == std::string::npos ? std::string() : out.substr(hash);
  return fmt::format("{}?{}{}", out.substr(0, question), withheld_query(query), rest);
}

std::string without_address_credentials(std::string_view description, std::string_view address) {
  std::string out(description);
  auto replace_all = [&out](std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  };
  replace_all(address, without_userinfo(address));
  auto [begin, end] = userinfo_span(address);
  std::string_view userinfo = address.substr(begin, end - begin);
  replace_all(userinfo, "\u2026");
  // The password alone, as libcurl may quote it after taking the user information apart.
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos)
    replace_all(userinfo.substr(colon + 1), "\u2026");
  return out;
}

namespace {

// A part of a secret this long or longer is withheld wherever it appears.
constexpr size_t k_secret_piece = 8;

// The text as without_secrets() compares it: one byte per byte of the comparison, each with the offset
// in the text where the bytes it stands for begin (they end where the next one begins).
struct View {
  std::string bytes;
  std::vector<size_t> starts;
  size_t end = 0;  // the text's length

  size_t begin_of(size_t i) const { return starts[i]; }
  size_t end_of(size_t i) const { return i + 1 < starts.size() ? starts[i + 1] : end; }
};

// A space may travel as "+" in a form, so both count as one byte.
char folded(char c, bool decoded) {
  if (decoded && c == '+') return ' ';
  return ascii_lower(c);
}

// The text in lower case, as it is (`decoded` false), or percent-decoded with "+" read as a space.
View view_of(std::string_view text, bool decoded) {
  View v;
  v.end = text.size();
  v.bytes.reserve(text.size());
  v.starts.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    v.starts.push_back(i);
    if (decoded && text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      v.bytes.push_back(
          folded(static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])), true));
      i += 3;
    } else {
      v.bytes.push_back(folded(text[i], decoded));
      ++i;
    }
  }
  return v;
}

std::string folded_secret(std::string_view secret, bool decoded) {
  std::string out(secret);
  for (char& c : out) c = folded(c, decoded);
  return out;
}

// Eight bytes as one number, for a set of a secret's pieces.
uint64_t piece_key(std::string_view piece) {
  uint64_t key = 0;
  for (char c : piece) key = key << 8 | static_cast<unsigned char>(c);
  return key;
}

using Span = std::pair<size_t, size_t>;  // [begin, end) in the text

// Where in `view` the secrets are quoted, as spans of the text: every whole occurrence of a short
// secret, and every run of overlapping 8-byte pieces of the longer ones.
void find_in(const View& view, std::initializer_list<std::string_view> secrets, bool decoded,
             std::vector<Span>& found) {
  auto add = [&](size_t first, size_t last_exclusive) {
    found.emplace_back(view.begin_of(first), view.end_of(last_exclusive - 1));
  };
  std::vector<uint64_t> pieces;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    const std::string s = folded_secret(secret, decoded);
    if (s.size() < k_secret_piece) {
      for (size_t at = view.bytes.find(s); at != std::string::npos; at = view.bytes.find(s, at + s.size()))
        add(at, at + s.size());
      continue;
    }
    for (size_t i = 0; i + k_secret_piece <= s.size(); ++i)
      pieces.push_back(piece_key(std::string_view(s).substr(i, k_secret_piece)));
  }
  if (pieces.empty() || view.bytes.size() < k_secret_piece) return;
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  // The window's key rolls along the text: one shift and one byte per step.
  uint64_t key = piece_key(std::string_view(view.bytes).substr(0, k_secret_piece - 1));
  std::optional<Span> run;  // in view positions
  for (size_t i = 0; i + k_secret_piece <= view.bytes.size(); ++i) {
    key = key << 8 | static_cast<unsigned char>(view.bytes[i + k_secret_piece - 1]);
    if (!std::binary_search(pieces.begin(), pieces.end(), key)) continue;
    if (run && i < run->second) {
      run->second = i + k_secret_piece;
      continue;
    }
    if (run) add(run->first, run->second);
    run = Span{i, i + k_secret_piece};
  }
  if (run) add(run->first, run->second);
}

}  // namespace

std::string without_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  bool any = false;
  for (std::string_view secret : secrets) any = any || !secret.empty();
  if (!any || text.empty()) return std::string(text);
  std::vector<Span> found;
  for (bool decoded : {false, true}) find_in(view_of(text, decoded), secrets, decoded, found);
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end());
  // Overlapping finds are one quote; two quotes side by side stay two.
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < found.size();) {
    Span span = found[i];
    for (++i; i < found.size() && found[i].first < span.second; ++i)
      span.second = std::max(span.second, found[i].second);
    out.append(text.substr(at, span.first - at));
    out += "\u2026";
    at = span.second;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace velmora
