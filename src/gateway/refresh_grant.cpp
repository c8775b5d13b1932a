#include "gateway/refresh_grant.hpp"

#include <fmt/format.h>

#include "lib/base/redaction.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {

RefreshAnswer request_refresh(GatewayHandle& handle, const Session& s) {
  auto response = post_form(handle, s.token_endpoint,
                            {{"grant_type", "refresh_token"},
                             {"refresh_token", *s.refresh_token},
                             // Public clients identify themselves on the refresh grant.
                             {"client_id", "velmora"}});
  if (!response) return {RefreshAnswer::Kind::soft, {}, response.error().message, response.error()};
  auto parsed = response_json(*response, s.token_endpoint);
  if (!parsed) return {RefreshAnswer::Kind::soft, {}, parsed.error().message, parsed.error()};
  // The endpoint was named by the gateway at sign-in; it and the error texts reach the terminal.
  // A gateway may quote the request back: this run's tokens (the refresh token also as the form
  // sent it) are cut out first.
  const std::string endpoint = shown_url(s.token_endpoint);
  const auto refresh_token = sent_forms(*s.refresh_token);
  auto answer_text = [&](std::string_view text) {
    return terminal_safe(without_secrets(text, {refresh_token[0], refresh_token[1], s.jwt}));
  };
  if (is_success_status(response->status)) {
    auto tokens = read_tokens(*parsed);
    if (!tokens)
      return {RefreshAnswer::Kind::soft,
              {},
              fmt::format("{}: {}", endpoint, answer_text(tokens.error().message)),
              {},
              rotated_refresh_token(*parsed, *s.refresh_token)};
    return {RefreshAnswer::Kind::renewed, std::move(*tokens), {}};
  }
  OAuthError error = read_oauth_error(parsed->value);
  if (error.code == "invalid_grant") return {RefreshAnswer::Kind::refused, {}, answer_text(error.detail)};
  return {RefreshAnswer::Kind::soft, {}, http_status_text(endpoint, response->status, answer_text(error.detail))};
}

}  // namespace velmora
