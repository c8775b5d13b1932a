#include "commands/login.hpp"

#include "use_cases/sign_in.hpp"
#include "lib/address/gateway_address.hpp"
#include "lib/os/trace.hpp"

namespace velmora {

Result<void> run_login(const LoginCommand& c) {
  auto origin = normalize_gateway(c.gateway);
  if (!origin) return std::unexpected(origin.error());
  trace("gateway {} (the argument)", *origin);
  // The sign-in prints its own report; the session itself is not needed here.
  auto session = device_sign_in(*origin, c.no_browser ? NoBrowser::yes : NoBrowser::no);
  if (!session) return std::unexpected(session.error());
  return {};
}

}  // namespace velmora
