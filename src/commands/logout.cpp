#include "commands/logout.hpp"

#include <fmt/format.h>

#include "lib/address/gateway_address.hpp"
#include "lib/base/output.hpp"
#include "lib/os/home.hpp"
#include "lib/os/signal_hold.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_lock.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/gateway_choice.hpp"

namespace velmora {

Result<void> run_logout(const LogoutCommand& command) {
  const std::string home = home_dir();
  if (!command.all) {
    // Nothing to remove means nothing to lock or write. A first look, without building the
    // sessions; the removal below reads the file again under the lock.
    std::optional<std::string> absent;
    if (auto quick = quick_credentials(home)) {
      auto origin = VELMORA_TRY(select_gateway(command.gateway, quick->path, quick->current, std::nullopt));
      if (!find_quick_entry(quick->entries, origin) && quick->intact()) absent = std::move(origin);
    } else {
      auto credentials = VELMORA_TRY(open_credentials(home));
      auto origin = VELMORA_TRY(select_gateway(command.gateway, credentials));
      if (!credentials.sessions.contains(origin)) absent = std::move(origin);
    }
    if (absent) {
      print_err(fmt::format("no session for {}\n", *absent));
      return {};
    }
  }
  // The selection and the removal are made on one read, under the lock, so that a session
  // stored or renewed by another run meanwhile is not lost. A signal from the change on waits
  // for the save and the lock's release: a keyring entry deleted must not outlive its slot.
  std::string said;
  std::string now_current;  // for a person, after the logout of the current gateway
  std::optional<SignalHold> hold;
  auto updated = update_credentials(home, [&](Credentials& c) -> Result<bool> {
    hold.emplace();
    if (command.all) {
      auto removed = VELMORA_TRY(remove_all_sessions(c));
      said = fmt::format("signed out of {} gateway{}\n", removed, removed == 1 ? "" : "s");
      return true;
    }
    auto origin = VELMORA_TRY(select_gateway(command.gateway, c));
    const bool was_current = c.current == origin;
    auto had = VELMORA_TRY(remove_session(c, origin));
    // The next command without --gateway goes to the gateway that took its place.
    if (was_current && c.current && *c.current != origin)
      now_current = fmt::format("{} is the current gateway now\n", *c.current);
    if (!had) {
      // Nothing changed, so the file is left as it is.
      said = fmt::format("no session for {}\n", origin);
      return false;
    }
    said = fmt::format("signed out of {}\n", origin);
    return true;
  });
  hold.reset();
  if (!updated) return updated;
  print_err(said);
  if (stderr_is_terminal()) print_err(now_current);
  return {};
}

}  // namespace velmora
