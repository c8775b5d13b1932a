#include "commands/login.hpp"

#include "lib/address/gateway_address.hpp"
#include "lib/os/trace.hpp"
#include "use_cases/sign_in.hpp"

namespace velmora {

Result<void> run_login(const LoginCommand& c) {
  auto origin = VELMORA_TRY(normalize_gateway(c.gateway));
  trace("gateway {} (the argument)", origin);
  // The sign-in prints its own report; the session itself is not needed here.
  VELMORA_TRY(device_sign_in(origin, c.no_browser ? NoBrowser::yes : NoBrowser::no));
  return {};
}

}  // namespace velmora
