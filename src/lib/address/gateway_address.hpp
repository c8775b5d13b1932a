#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace velmora {

// The gateway origin for what the user typed ("gw.example" gives "https://gw.example"), or a
// failure whose message quotes the text as given.
[[nodiscard]] Result<std::string> normalize_gateway(std::string_view text);

// Whether the absolute URL `endpoint` (not trimmed, no scheme added) has `origin` as its origin.
bool names_gateway(std::string_view endpoint, std::string_view origin);

// Whether `host` (a parsed URL host) is loopback: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// Whether `url` parses as an https URL with a host, or an http URL whose host is loopback: the
// only places the tool hands to a browser.
bool is_trusted_endpoint(std::string_view url);

// Whether `url` may receive the codes and tokens of the gateway `origin` (a gateway origin): an
// https URL with a host, or an http URL on a loopback host for a gateway that is itself plain
// http (and so loopback). An https gateway's secrets never go out in clear text, not even to a
// loopback port, which any local user may have bound.
bool is_credential_endpoint(std::string_view url, std::string_view origin);

// Whether `url` parses and carries a user name or a password.
bool has_userinfo(std::string_view url);

}  // namespace velmora
