#include "lib/base/redaction.hpp"

#include <utility>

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

}  // namespace velmora
