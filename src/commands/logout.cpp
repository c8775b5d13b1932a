#include "commands/logout.hpp"

#include <fmt/format.h>

#include "lib/credentials.hpp"
#include "lib/gateway_address.hpp"
#include "lib/output.hpp"

namespace velmora {

Result<void> run_logout(const LogoutCommand& command) {
  auto credentials = open_credentials(home_dir());
  if (!credentials) return std::unexpected(credentials.error());
  Credentials& c = *credentials;

  if (command.all) {
    auto removed = remove_all_sessions(c);
    if (!removed) return std::unexpected(removed.error());
    if (auto saved = save_credentials(c); !saved) return saved;
    print_err(fmt::format("signed out of {} gateway{}\n", *removed, *removed == 1 ? "" : "s"));
    return {};
  }

  auto origin = select_gateway(command.gateway, c);
  if (!origin) return std::unexpected(origin.error());
  auto had = remove_session(c, *origin);
  if (!had) return std::unexpected(had.error());
  if (!*had) {
    // Nothing changed, so the file is left as it is.
    print_err(fmt::format("no session for {}\n", *origin));
    return {};
  }
  if (auto saved = save_credentials(c); !saved) return saved;
  print_err(fmt::format("signed out of {}\n", *origin));
  return {};
}

}  // namespace velmora
