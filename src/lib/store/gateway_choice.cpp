/*
 * Settles which gateway a command talks to by trying the sources in a fixed order, the first that
 * applies giving either an origin or the failure to report; the Credentials overload only unpacks
 * its fields into the other one.
 */
#include "lib/store/gateway_choice.hpp"

#include "lib/address/gateway_address.hpp"
#include "lib/base/login_fix.hpp"
#include "lib/base/utf8.hpp"
#include "lib/os/home.hpp"
#include "lib/os/trace.hpp"
#include "lib/store/credentials.hpp"

namespace velmora {

Result<std::string> select_gateway(const std::optional<std::string>& gateway_text, std::string_view credentials_path,
                                   const std::optional<std::string>& current,
                                   const std::optional<std::string>& load_problem) {
  // Each rule that applies decides, message or not: nothing falls through to a later one.
  auto chosen = [](Result<std::string> origin, std::string_view why) {
    // A failure passes through untraced, for the caller to report.
    if (origin) trace("gateway {} ({})", *origin, why);
    return origin;
  };
  if (gateway_text) return chosen(normalize_gateway(*gateway_text), "given");
  if (const char* env = nonempty_env("ANTHROPIC_BASE_URL")) {
    std::string_view value(env);
    // A value that is not valid UTF-8 counts as unset, so the choice moves on to the stored state.
    if (is_valid_utf8(value)) {
      auto origin = chosen(normalize_gateway(value), "from ANTHROPIC_BASE_URL");
      // The person typed no address: the hint names where it came from.
      if (!origin && origin.error().cause == Cause::none) {
        origin.error().cause = Cause::address_from_env;
        origin.error().subject = "ANTHROPIC_BASE_URL";
      }
      return origin;
    }
  }
  // Tested before `current`, so that an unreadable file is reported as such and not as "not signed
  // in".
  if (load_problem) return failure(unreadable_credentials_message(credentials_path, *load_problem));
  // Used as stored: unlike the two sources above, it is not normalized again here.
  if (current) return chosen(*current, "current: the last one signed in to");
  return failure(with_login_fix("not signed in"));
}

Result<std::string> select_gateway(const std::optional<std::string>& gateway_text, const Credentials& credentials) {
  return select_gateway(gateway_text, credentials.path, credentials.current, credentials.load_problem);
}

}  // namespace velmora
