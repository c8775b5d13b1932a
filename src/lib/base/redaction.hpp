#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

// Addresses and the texts that quote them with their secrets taken out, for messages, notices and
// the trace: user names, passwords and query or fragment values become "…", and so do this run's
// own tokens and codes wherever a text quotes them (without_secrets()).

// "a=…&b=…" for the query `query` (without its "?"): each parameter's value withheld, a pair
// without "=" withheld whole.
std::string withheld_query(std::string_view query);

// `text`, an address as typed or as found in the environment (a URL, a proxy, perhaps one that
// does not parse), with its user name and password replaced by "…": "http://…@proxy:3128".
// Everything else stays byte for byte. It works on the text alone, as the URL parser finds the
// user information (after the scheme and its slashes, up to the last "@" before the first "/",
// "\", "?" or "#"), so a malformed address loses its password too.
std::string without_userinfo(std::string_view text);

// without_userinfo(text) with the values in its fragment (everything after the first "#")
// also withheld as withheld_query() withholds a query's: "https://gw.example/#access_token=…".
// For an address quoted back in a message or a notice.
std::string without_credentials(std::string_view text);

// without_credentials(text) with each query parameter's value also withheld ("?tenant=…"), for
// the trace's echo of the command line.
std::string redacted_address(std::string_view text);

// libcurl's description of a failure with every copy of `address` (a proxy or URL it was given)
// replaced by without_userinfo(address), and any user information of `address` left in it
// replaced by "…".
std::string without_address_credentials(std::string_view description, std::string_view address);

// `text` with each non-empty secret replaced by "…" wherever it is quoted back: a gateway's error
// text may quote the request, and this run's own tokens and codes must not reach a message or
// the trace. A secret is found in any letter case, also percent-encoded (hex digits of either
// case, a space as "%20" or "+"), and so is any part of it that is 8 characters or longer; a
// shorter secret is found whole. The text is looked at once, both as it is and percent-decoded,
// so the time grows with its length (times the few 8-character pieces of the secrets). Made
// before terminal_safe(), whose escapes could split a secret.
std::string without_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace velmora
