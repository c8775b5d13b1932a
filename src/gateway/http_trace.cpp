/*
 * Formats the trace line for a finished transfer and decides whether a NO_PROXY list covers a
 * host. trace_request joins the route, the trust clause and the result, passing the request URL
 * through trace_url and the proxy through shown_proxy, so that both are printed from their parsed
 * parts. no_proxy_matches stands apart from the tracing: it splits the list and leaves each entry
 * to entry_matches. Nothing is kept between calls.
 */
#include "gateway/http_trace.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "lib/address/url.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/utf8.hpp"

namespace velmora {

namespace {

std::optional<uint32_t> ipv4_value(std::string_view text) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned octet = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
    if (ec != std::errc{} || octet > 255) return std::nullopt;
    value = value << 8 | octet;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (i < 3) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

bool entry_matches(std::string_view host, std::string_view entry) {
  // A slash marks an IPv4 range, which is compared by number; a host that is a name or an IPv6
  // address cannot match it.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto address = ipv4_value(host), network = ipv4_value(entry.substr(0, slash));
    unsigned bits = 0;
    auto prefix = entry.substr(slash + 1);
    if (!address || !network || std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits).ec != std::errc{} ||
        bits > 32)
      return false;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*address & mask) == (*network & mask);
  }
  while (entry.starts_with('.')) entry.remove_prefix(1);
  // An entry that was blank or only dots matches nothing.
  if (entry.empty()) return false;
  if (ascii_iequals(host, entry)) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "notexample.com". The size test comes first and keeps the index in range.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - entry.size()), entry);
}

// The trace's word on certificates, which play no part in plain http whatever SSL_CERT_FILE names.
std::string trust_clause(const CurlTransfer& transfer) {
  if (!transfer.url.starts_with("https:")) return "plain http, trusting no certificate";
  return fmt::format("trusting {}", trust_source(transfer));
}

}  // namespace

bool no_proxy_matches(std::string_view host, std::string_view no_proxy) {
  // IPv6 hosts are written in brackets in URLs and without them in NO_PROXY.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.remove_suffix(1);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // The asterisk counts only as the whole list; inside a longer list it is compared as a plain
  // name.
  if (trim(no_proxy) == "*") return true;
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    // With no comma left, substr takes the whole rest, and the next line then empties the list to
    // end the loop.
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry_matches(host, entry)) return true;
  }
  return false;
}

std::string trace_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "(unparsable URL)";
  Url shown = std::move(*parsed);
  shown.username.clear();
  shown.password.clear();
  shown.fragment.reset();
  if (shown.query && !shown.query->empty()) shown.query = withheld_query(*shown.query);
  return shown.href();
}

std::string shown_proxy(std::string_view proxy) {
  std::string text(proxy);
  // libcurl takes a proxy without a scheme as http.
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto parsed = parse_url(text);
  // What was given, less its user information, helps to find the mistake in it.
  if (!parsed || !parsed->host || parsed->host->text.empty())
    return fmt::format("(unparsable proxy address {})", redacted_address(proxy));
  // Built from scheme, host and port alone, which also leaves out a path or query.
  return fmt::format("{}://{}", parsed->scheme, parsed->host_and_port());
}

std::string trust_source(const CurlTransfer& transfer) {
  if (!transfer.trust) return "the system store";
  std::string out;
  if (!transfer.trust->ca_file.empty()) out = fmt::format("SSL_CERT_FILE={}", lossy_utf8(transfer.trust->ca_file));
  if (!transfer.trust->ca_dir.empty())
    out += fmt::format("{}SSL_CERT_DIR={}", out.empty() ? "" : " and ", lossy_utf8(transfer.trust->ca_dir));
  return out;
}

void trace_request(const CurlTransfer& transfer, std::string_view proxy_variable, const CurlOutcome& outcome,
                   TraceClock::time_point started) {
  // Comes first so that nothing is formatted while tracing is off.
  if (!trace_enabled()) return;
  std::string route = proxy_variable.empty()
                          ? std::string("direct")
                          : fmt::format("via proxy {} from {}", shown_proxy(transfer.proxy), proxy_variable);
  std::string result;
  switch (outcome.stage) {
    case CurlStage::complete: result = fmt::format("HTTP {}, {} bytes", outcome.status, outcome.body.size()); break;
    case CurlStage::body_failed:
      result =
          fmt::format("HTTP {}, body cut short after {} bytes: {}", outcome.status, outcome.body.size(), outcome.cause);
      break;
    // Reports the limit, not the bytes held, since the transfer was stopped there.
    case CurlStage::body_too_large:
      result = fmt::format("HTTP {}, body stopped at its limit of {} bytes", outcome.status, transfer.body_limit);
      break;
    // Neither stage has a status to show, only the cause.
    case CurlStage::no_answer:
    case CurlStage::not_started: result = fmt::format("failed: {}", outcome.cause); break;
  }
  trace_write(fmt::format("http {} {} ({}, {}): {} in {} ms", transfer.post ? "POST" : "GET", trace_url(transfer.url),
                          route, trust_clause(transfer), result, trace_ms_since(started)));
}

}  // namespace velmora
