#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/json/json.hpp"
#include "lib/store/session.hpp"

namespace velmora {

// What a token endpoint answers, read by the OAuth rules: the tokens of a 2xx answer and the
// error object of any other.

// The tokens of a 2xx answer.
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;  // missing and null both mean none
  uint64_t expires_in = 0;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Reads a parsed answer as `Tokens`: an object (other members ignored) or an array of the
// three values. Fails with the reader's message without position ("missing field
// `access_token`", "duplicate field `expires_in`", a type mismatch, the duration message), with
// "`access_token` is empty", or with "`access_token` contains a control character or space"
// for a token holding a C0 or C1 control, DEL or a space: such a token could break the header
// it is sent in (likewise `refresh_token`). An empty refresh token reads as none. The token
// itself is never part of the text.
[[nodiscard]] Result<Tokens> read_tokens(const ParsedJson& parsed);

// The refresh token of a 2xx answer that read_tokens refused, when it is a clean string other
// than `sent`: the gateway may have rotated already, and the sent one is then void. Nothing
// when the refresh token is repeated, missing, unclean, or when the access token holds a control
// character (an answer that tries to break a header line is trusted in nothing).
std::optional<std::string> rotated_refresh_token(const ParsedJson& parsed, std::string_view sent);

// The OAuth error object of a token endpoint's non-2xx answer, as received.
struct OAuthError {
  // "error" when it is a JSON string; nothing when it is missing, of another type, or the
  // answer is not an object.
  std::optional<std::string> code;
  // "error_description" when it is a JSON string, else the code, else "no error code".
  std::string detail;
};

// Reads the error code and detail of `answer`. Never fails.
OAuthError read_oauth_error(const Json& answer);

// The session of a token answer received from `token_endpoint` at `now`: issued at `now`,
// ending `expires_in` later (saturating at the largest time).
Session tokens_to_session(const Tokens& tokens, std::string_view token_endpoint, uint64_t now);

}  // namespace velmora
