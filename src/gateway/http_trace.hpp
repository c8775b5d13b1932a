#pragma once

#include <string>
#include <string_view>

#include "gateway/curl.hpp"
#include "lib/os/trace.hpp"

namespace velmora {

// Whether libcurl's NO_PROXY rule excludes `host` (a parsed URL host) from the proxy: "*", or a
// comma-separated list of names (matching the host or a domain above it, a leading "." allowed)
// and IP addresses (IPv4 also with a /bits prefix), compared without regard to case.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

// `url` as it may be shown in the trace: no user name or password, no fragment, and each query
// parameter's value withheld ("?tenant=…"). A text that does not parse is shown as "(unparsable
// URL)", since it could hold anything.
std::string trace_url(std::string_view url);

// The proxy URL as the trace shows it: no user name or password.
std::string shown_proxy(std::string_view proxy);

// Where the transfer's trusted certificates come from, for the trace.
std::string trust_source(const CurlTransfer& transfer);

// One trace line for a finished request: method, URL (user info and query values withheld),
// proxy and the variable that named it, certificate source (https only), then the status, the
// size of the answer and the time taken, or the failure. `proxy_variable` is empty for a direct connection.
void trace_request(const CurlTransfer& transfer, std::string_view proxy_variable, const CurlOutcome& outcome,
                   TraceClock::time_point started);

}  // namespace velmora
