// The identity shown for a session, from its token's claims.
// Input: the first byte picks how the token is made from the rest: 0 as the whole token, else
// as the claims piece's decoded bytes (encoded here, between a header and a signature piece).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "lib/base/base64url.hpp"
#include "lib/base/escapes.hpp"
#include "lib/base/utf8.hpp"
#include "lib/store/session.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora::fuzz {
namespace {

std::string encode_base64url(std::string_view bytes) {
  constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += k_alphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += k_alphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

// The identity the claims should give, by the rule: "email", else "sub", else unknown; the
// claim as terminal_safe() makes it fit for a terminal.
std::string expected_identity(std::string_view claims) {
  auto parsed = read_json(claims);
  if (!parsed || !parsed->value.is_object()) return "unknown identity";
  for (const char* claim : {"email", "sub"}) {
    auto it = parsed->value.find(claim);
    if (it != parsed->value.end() && it->is_string()) return terminal_safe(it->get<std::string>());
  }
  return "unknown identity";
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  Session session{"", std::nullopt, "https://gw.example/oauth/token", 1, 2};
  if (data[0] == 0) {
    session.jwt = std::string(rest);
    fuzz::check(!has_control_character(session_identity(session)), "identity holds a control character", session.jwt);
    (void)decode_base64url(rest);
    return 0;
  }
  const std::string encoded = fuzz::encode_base64url(rest);
  fuzz::check(decode_base64url(encoded) == std::string(rest), "base64url does not decode back", encoded);
  session.jwt = "eyJhbGciOiJSUzI1NiJ9." + encoded + ".c2ln";
  const std::string identity = session_identity(session);
  fuzz::check(identity == fuzz::expected_identity(rest), "identity not by the rule", session.jwt);
  fuzz::check(!has_control_character(identity), "identity holds a control character", session.jwt);
  // Text without controls is kept as it is while it fits: terminal_safe() is its own fixed point up to
  // the cut. An escape is one character of the claim but several of the identity, so an identity
  // that holds escapes may be longer and would be cut again.
  if (utf8_code_points(identity) <= k_terminal_safe_length)
    fuzz::check(terminal_safe(identity) == identity, "terminal_safe() changes its own output", session.jwt);
  fuzz::check(utf8_code_points(identity) <= 6 * k_terminal_safe_length + 1, "identity not cut", session.jwt);
  return 0;
}
