/*
 * Turns the JSON answer of a token endpoint into the values a session is built from. A 2xx answer
 * goes through read_tokens and then tokens_to_session. When read_tokens refuses it,
 * rotated_refresh_token can go over the same parsed answer again for a new refresh token. The
 * functions share no state, and the two that read tokens use the same check for a clean one.
 */
#include "gateway/token_answer.hpp"

#include <algorithm>

#include "lib/base/ascii.hpp"
#include "lib/base/escapes.hpp"
#include "lib/json/record.hpp"

namespace velmora {

namespace {

// A token goes into a header line and into credentials.json as it is.
bool is_clean_token(std::string_view token) {
  return token.find(' ') == std::string_view::npos && !has_control_character(token);
}

}  // namespace

Result<Tokens> read_tokens(const ParsedJson& parsed) {
  // Token answers are reported without a position.
  auto values = read_record_fields(parsed.value, k_token_record, parsed.duplicates, "");
  if (!values) return failure(std::move(values.error().message));
  auto& v = *values;
  // Refused here, so an empty or unclean token is never stored, sent or printed.
  if (v[0].text->empty()) return failure("`access_token` is empty");
  if (!is_clean_token(*v[0].text)) return failure("`access_token` contains a control character or space");
  // An empty refresh token is none: the session is kept without one, as when it is absent.
  if (v[1].text && v[1].text->empty()) v[1].text.reset();
  if (v[1].text && !is_clean_token(*v[1].text)) return failure("`refresh_token` contains a control character or space");
  // The texts are moved out of the record, so nothing may read `v` after this.
  return Tokens{std::move(*v[0].text), std::move(v[1].text), *v[2].number};
}

std::optional<std::string> rotated_refresh_token(const ParsedJson& parsed, std::string_view sent) {
  const Json& answer = parsed.value;
  auto member = [&](std::string_view name, size_t index) -> const Json* {
    // The array form has no names, so positions mean something only at the exact length of three;
    // with any other length every member counts as missing.
    if (answer.is_array()) return answer.size() == 3 ? &answer[index] : nullptr;
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(name);
    return it == answer.end() ? nullptr : &*it;
  };
  // An empty parent limits this to the answer's own members; a repeat inside a nested object does
  // not count.
  const bool repeated = std::ranges::any_of(
      parsed.duplicates, [](const JsonDuplicate& d) { return d.parent.empty() && d.key == "refresh_token"; });
  const Json* refresh = member("refresh_token", 1);
  if (repeated || !refresh || !refresh->is_string()) return std::nullopt;
  const Json* access = member("access_token", 0);
  // Only control characters rule the whole answer out. An access token "a b" is refused by
  // read_tokens, yet its refresh token can still be used.
  if (access && access->is_string() && has_control_character(access->get_ref<const std::string&>()))
    return std::nullopt;
  const std::string& token = refresh->get_ref<const std::string&>();
  if (token.empty() || token == sent || !is_clean_token(token)) return std::nullopt;
  return token;
}

OAuthError read_oauth_error(const Json& answer) {
  auto text_member = [&](std::string_view name) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(name);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  OAuthError error{text_member("error"), {}};
  error.detail = text_member("error_description").value_or(error.code.value_or("no error code"));
  return error;
}

Session tokens_to_session(const Tokens& tokens, std::string_view token_endpoint, uint64_t now) {
  // A plain sum could wrap to a small number, and a session with a huge lifetime would look long
  // over.
  return Session{tokens.access_token, tokens.refresh_token, std::string(token_endpoint), now,
                 saturating_add(now, tokens.expires_in)};
}

}  // namespace velmora
