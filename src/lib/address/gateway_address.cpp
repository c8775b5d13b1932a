#include "lib/address/gateway_address.hpp"

#include <array>

#include <fmt/format.h>

#include "lib/address/url.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/home.hpp"

namespace velmora {

namespace {

// The UTF-8 forms of every character with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> k_white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Whole encoded characters are matched, so a lead byte is never split from its continuation
// bytes even when the rest of the text is not UTF-8.
std::string_view trim_white_space(std::string_view s) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (auto ws : k_white_space) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        trimmed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return s;
}

// A strict dotted-decimal IPv4 address: four decimal octets, no leading zeros.
std::optional<std::array<unsigned, 4>> read_ipv4(std::string_view s) {
  std::array<unsigned, 4> octets{};
  for (size_t i = 0; i < 4; ++i) {
    size_t len = 0;
    unsigned value = 0;
    while (len < s.size() && is_ascii_digit(s[len]) && len < 3) {
      value = value * 10 + static_cast<unsigned>(s[len] - '0');
      ++len;
    }
    if (len == 0 || value > 255 || (len > 1 && s[0] == '0')) return std::nullopt;
    octets[i] = value;
    s.remove_prefix(len);
    if (i < 3) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return octets;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (auto v4 = read_ipv4(host)) return (*v4)[0] == 127;
  // Only ::1 itself: the IPv4-mapped form of 127.0.0.1 is not loopback here.
  if (host.find(':') == std::string_view::npos) return false;
  auto v6 = parse_ipv6(host);
  return v6 && *v6 == Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1};
}

Result<std::string> normalize_gateway(std::string_view text) {
  // Messages quote the text exactly as given (made displayable when it is not UTF-8), less a
  // user name and password and the values of a fragment: a message may end up in a log or a
  // bug report.
  const std::string given = without_credentials(lossy_utf8(text));
  std::string_view s = trim_white_space(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  std::string candidate(s);
  if (candidate.find("://") == std::string::npos) candidate.insert(0, "https://");

  auto url = parse_url(candidate);
  if (!url) return failure(fmt::format("{}: {}", given, url.error().message));
  // file: URLs carry an empty host, which names no gateway either.
  if (!url->host || url->host->text.empty()) return failure(fmt::format("{}: no host", given));
  if (url->scheme == "http") {
    if (!is_loopback_host(url->host->text))
      return failure(fmt::format("{}: plain http is only allowed for localhost", given));
  } else if (url->scheme != "https") {
    return failure(fmt::format("{}: unsupported scheme {}://", given, url->scheme));
  }
  const std::string path = url->pathname();
  if ((!path.empty() && path != "/") || url->query || url->fragment)
    return failure(fmt::format("{}: give the gateway's origin, without a path", given));
  return url->origin();
}

bool names_gateway(std::string_view endpoint, std::string_view origin) {
  auto url = parse_url(endpoint);
  return url && url->origin() == origin;
}

bool is_trusted_endpoint(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->text.empty()) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && is_loopback_host(parsed->host->text);
}

bool is_credential_endpoint(std::string_view url, std::string_view origin) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->text.empty()) return false;
  if (parsed->scheme == "https") return true;
  if (parsed->scheme != "http" || !is_loopback_host(parsed->host->text)) return false;
  auto gateway = parse_url(origin);
  return gateway && gateway->scheme == "http" && gateway->host && is_loopback_host(gateway->host->text);
}

bool has_userinfo(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && (!parsed->username.empty() || !parsed->password.empty());
}

}  // namespace velmora
