// The URL parser, the gateway address rules built on it, and the IPv6 reader and writer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/address/url.hpp"
#include "lib/base/redaction.hpp"
#include "lib/base/utf8.hpp"

namespace velmora::fuzz {
namespace {

// Compares part by part and not by href, so text that moved from one part to another, say from
// path to query, counts as a difference even where both serialise alike.
bool same_url(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

// The whole message has to match, so a new or reworded parse_url failure must be entered here or
// check_url reports it as unknown.
bool is_url_message(std::string_view m) {
  for (std::string_view known :
       {"relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
        "invalid IPv6 address", "invalid domain character", "invalid international domain name"})
    if (m == known) return true;
  return false;
}

// Any input may be refused, but only with a known message. An accepted one is serialised and
// parsed again, and the result is compared twice: by its parts and by its text.
void check_url(std::string_view input) {
  auto url = parse_url(input);
  if (!url) {
    check(is_url_message(url.error().message), "parse_url: unknown failure", url.error().message);
    return;
  }
  // A serialised URL reads back as itself.
  const std::string href = url->href();
  check(is_valid_utf8(href), "href is not UTF-8", href);
  auto again = parse_url(href);
  check(again.has_value(), "href does not parse again", href);
  check(same_url(*url, *again), "href parses to another URL", href);
  check(again->href() == href, "href changes when parsed again", href);

  // An origin is either the word "null" or has a scheme and "://" in it; no third form is let
  // through.
  const std::string origin = url->origin();
  check(origin == "null" || origin.find("://") != std::string::npos, "odd origin", origin);
  check(url->protocol() == url->scheme + ":", "protocol");
  // The search is either empty or carries its own question mark, and the hash below follows the
  // same rule with its number sign.
  check(url->search().empty() || url->search().front() == '?', "search");
  check(url->hash().empty() || url->hash().front() == '#', "hash");
  (void)url->host_and_port();
  (void)url->hostname();
  (void)url->port_text();
  (void)url->pathname();
  (void)url->is_special();
}

// An accepted address is replaced by its normalised origin, and the remaining checks use that
// origin alone, both as the gateway and as the base of an endpoint.
void check_gateway(std::string_view input) {
  auto origin = normalize_gateway(input);
  if (!origin) {
    // Every message quotes the text as given, made displayable, less any user information and
    // the values of its fragment.
    const std::string& m = origin.error().message;
    // The order matters: the raw bytes are made valid UTF-8 first and the credentials are taken
    // out of that text, so the expected prefix has to be built the same way.
    check(m.starts_with(without_credentials(lossy_utf8(input)) + ": "), "normalize_gateway message does not quote", m);
    check(is_valid_utf8(m), "normalize_gateway message is not UTF-8", m);
    return;
  }
  // Compares the two results whole, so a second pass that fails counts as a difference just as
  // another text would.
  check(normalize_gateway(*origin) == origin, "normalize_gateway is not idempotent", *origin);
  check(names_gateway(*origin, *origin), "an origin does not name itself", *origin);
  check(is_trusted_endpoint(*origin), "a gateway origin is not trusted", *origin);
  check(names_gateway(*origin + "/oauth/token", *origin), "an endpoint below does not name it", *origin);
  check(is_credential_endpoint(*origin + "/oauth/token", *origin), "an endpoint below may not take its tokens",
        *origin);
}

// An https gateway's tokens go to https alone, whatever the endpoint's spelling.
void check_credential_endpoint(std::string_view input) {
  // A refused endpoint has nothing to prove; the rule binds only those that were accepted.
  if (!is_credential_endpoint(input, "https://gw.example")) return;
  auto url = parse_url(input);
  // The scheme is read from the parsed URL and not from the start of the input, so an unusual
  // spelling is judged by what it parses to.
  check(url && url->scheme == "https", "an https gateway's tokens may go elsewhere than https", input);
}

// The input itself need not come back, since one address has many spellings: "0:0:0:0:0:0:0:1" and
// "::1" are the same. What must hold is that the written text reads as the same address and is
// written the same way again.
void check_ipv6(std::string_view input) {
  auto address = parse_ipv6(input);
  if (!address) return;
  const std::string text = serialize_ipv6(*address);
  check(parse_ipv6(text) == address, "serialised IPv6 address reads back otherwise", text);
  check(serialize_ipv6(*parse_ipv6(text)) == text, "IPv6 serialisation is not stable", text);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view input = fuzz::as_text(data, size);
  fuzz::check_url(input);
  fuzz::check_gateway(input);
  fuzz::check_ipv6(input);
  fuzz::check_credential_endpoint(input);
  (void)is_credential_endpoint(input, "http://127.0.0.1:4000");
  (void)names_gateway(input, "https://gw.example");
  (void)is_trusted_endpoint(input);
  (void)is_loopback_host(input);
  // The same bytes are tried under both host rules, as a text refused by one may be accepted by
  // the other.
  for (auto opaque : {OpaqueHost::no, OpaqueHost::yes}) {
    auto host = parse_host(input, opaque);
    if (host) fuzz::check(is_valid_utf8(host->text), "host text is not UTF-8", host->text);
  }
  return 0;
}
