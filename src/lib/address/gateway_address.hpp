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
// only places the tool sends codes and tokens to, or hands to a browser.
bool is_trusted_endpoint(std::string_view url);

// Whether `url` parses and carries a user name or a password.
bool has_userinfo(std::string_view url);

}  // namespace velmora
