#include "lib/store/session.hpp"

#include <chrono>

#include "lib/base/base64url.hpp"
#include "lib/json/json_scan.hpp"
#include "lib/json/record.hpp"
#include "lib/text/terminal_text.hpp"

namespace velmora {
namespace {

constexpr std::string_view k_unknown_identity = "unknown identity";

// The claim the identity is read from, as the full reader would find it in the claims:
// "email" if it is a string, else "sub" if it is a string.
struct ScannedClaims {
  bool sure = false;                         // false: the scanner is unsure, read them in full
  std::optional<std::string_view> identity;  // none when neither claim is a string
};

// The claims scanned without building a document.
ScannedClaims scan_claims(std::string_view claims) {
  struct Claim {
    std::string_view value;
    bool is_string = false;
  };
  Claim email, sub;
  JsonScanner scan(claims);
  scan.skip_space();
  const bool ok = scan.object([&](std::string_view key) {
    Claim* claim = key == "email" ? &email : key == "sub" ? &sub : nullptr;
    if (!claim) return scan.value(1);
    // A name given twice counts with its later value, as in the full reader.
    claim->is_string = scan.at('"');
    return claim->is_string ? scan.string(claim->value) : scan.value(1);
  });
  if (!ok) return {};
  scan.skip_space();
  if (!scan.at_end()) return {};
  for (const Claim* claim : {&email, &sub})
    if (claim->is_string) return {true, claim->value};
  return {true, std::nullopt};
}

}  // namespace

Json session_to_json_value(const Session& session) {
  Json out = Json::object();
  out["jwt"] = session.jwt;
  if (session.refresh_token) out["refresh_token"] = *session.refresh_token;
  out["token_endpoint"] = session.token_endpoint;
  out["issued_at"] = session.issued_at;
  out["expires_at"] = session.expires_at;
  return out;
}

std::string session_to_json(const Session& session) { return write_compact(session_to_json_value(session)); }

Result<Session> session_from_parsed(const Json& value, const std::vector<JsonDuplicate>& duplicates,
                                    std::string_view pointer) {
  // A stored record is always an object; the array form of gateway records does not apply.
  if (!value.is_object()) return failure(json_type_mismatch(value, "an object"));
  auto f = VELMORA_TRY(read_record(value, k_session_record, duplicates, pointer));
  Session session;
  session.jwt = std::move(*f[0].text);
  session.refresh_token = std::move(f[1].text);
  session.token_endpoint = std::move(*f[2].text);
  session.issued_at = *f[3].number;
  session.expires_at = *f[4].number;
  return session;
}

Result<Session> session_from_json(std::string_view text) {
  auto parsed = VELMORA_TRY(read_json(text));
  return session_from_parsed(parsed.value, parsed.duplicates, "");
}

std::string session_identity(const Session& session) {
  const std::string_view jwt = session.jwt;
  const size_t first_dot = jwt.find('.');
  if (first_dot == std::string_view::npos) return std::string(k_unknown_identity);
  std::string_view claims = jwt.substr(first_dot + 1);
  if (const size_t next = claims.find('.'); next != std::string_view::npos) {
    claims = claims.substr(0, next);
  }
  const auto bytes = decode_base64url(claims);
  if (!bytes) return std::string(k_unknown_identity);
  // Claims are nearly always plain enough for the scanner, and status shows one per session.
  if (const ScannedClaims scanned = scan_claims(*bytes); scanned.sure)
    return scanned.identity ? terminal_safe(*scanned.identity) : std::string(k_unknown_identity);
  const auto parsed = read_json(*bytes);
  if (!parsed || !parsed->value.is_object()) return std::string(k_unknown_identity);
  const Json& object = parsed->value;
  for (const char* claim : {"email", "sub"}) {
    const auto it = object.find(claim);
    // The claims are the gateway's text and go straight to the terminal.
    if (it != object.end() && it->is_string()) return terminal_safe(it->get_ref<const std::string&>());
  }
  return std::string(k_unknown_identity);
}

uint64_t now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace velmora
