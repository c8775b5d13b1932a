#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace velmora {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

// A parsed host. `text` is its serialisation: "gw.example", "127.0.0.1", "[::1]", or "" for
// the empty host of file: and of some non-special URLs.
struct Host {
  HostKind kind = HostKind::empty;
  std::string text;

  friend bool operator==(const Host&, const Host&) = default;
};

// An absolute URL as the WHATWG URL Standard's basic URL parser leaves it. Components are
// stored percent-encoded, as they serialise.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // nullopt also when it was the scheme's default
  std::vector<std::string> path;      // segments; an opaque path is the one item
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  // http, https, ws, wss, ftp and file.
  bool is_special() const;

  // The whole URL serialised.
  std::string href() const;

  // The ASCII serialisation of the origin: "https://gw.example:8443" for http, https, ws, wss
  // and ftp; a blob: URL's inner http(s) URL's origin; "null" for everything else.
  std::string origin() const;

  // The components as the URL Standard's getters show them: "https:", "gw.example:8443",
  // "gw.example", "8443" ("" without a port), "/a/b", "?q" and "#f" ("" when absent or empty).
  std::string protocol() const;
  std::string host_and_port() const;
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
};

// Parses `input` as an absolute URL, without a base URL. The failure message is one of
// "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name",
// "URLs more than 4 GB are not supported". Ill-formed UTF-8 in `input` reads as U+FFFD.
[[nodiscard]] Result<Url> parse_url(std::string_view input);

enum class OpaqueHost { no, yes };

// The URL Standard's host parser: `input` is the raw host text (percent-encoded, IPv6 in
// brackets); OpaqueHost::yes for the hosts of non-special URLs.
[[nodiscard]] Result<Host> parse_host(std::string_view input, OpaqueHost opaque);

using Ipv6Address = std::array<std::uint16_t, 8>;

// The URL Standard's IPv6 parser (text without brackets, embedded IPv4 allowed).
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

// The shortest form, lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace velmora
