#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace velmora {

struct Credentials;

// The gateway origin for what the user typed ("gw.example" gives "https://gw.example"), or a
// failure whose message quotes the text as given.
[[nodiscard]] Result<std::string> normalize_gateway(std::string_view text);

// The gateway for commands that may fall back: the given text, else ANTHROPIC_BASE_URL, else
// the load problem's message, else `current`, else "not signed in — run: velmora login
// <gateway-url>". `credentials_path` is shown in the unreadable-file message.
[[nodiscard]] Result<std::string> select_gateway(const std::optional<std::string>& gateway_text,
                                                 std::string_view credentials_path,
                                                 const std::optional<std::string>& current,
                                                 const std::optional<std::string>& load_problem);

// The same, reading the three values from `credentials`.
[[nodiscard]] Result<std::string> select_gateway(const std::optional<std::string>& gateway_text,
                                                 const Credentials& credentials);

// Whether the absolute URL `endpoint` (not trimmed, no scheme added) has `origin` as its origin.
bool names_gateway(std::string_view endpoint, std::string_view origin);

// Whether `host` (a parsed URL host) is loopback: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// Whether `url` parses as an https URL with a host, or an http URL whose host is loopback: the
// only places the tool sends codes and tokens to, or hands to a browser.
bool is_trusted_endpoint(std::string_view url);

}  // namespace velmora
