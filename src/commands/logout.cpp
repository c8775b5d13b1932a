#include "commands/logout.hpp"

#include <fmt/format.h>

#include "lib/base/output.hpp"
#include "lib/store/session_store.hpp"

namespace velmora {

Result<void> run_logout(const LogoutCommand& command) {
  const SessionStore store;
  if (command.all) {
    auto removed = VELMORA_TRY(store.sign_out_all());
    print_err(fmt::format("signed out of {} gateway{}\n", removed, removed == 1 ? "" : "s"));
    return {};
  }
  // Nothing to remove means nothing to lock or write.
  if (auto absent = VELMORA_TRY(store.without_session(command.gateway))) {
    print_err(fmt::format("no session for {}\n", *absent));
    return {};
  }
  // The selection and the removal are made on one read, under the lock, so that a session
  // stored or renewed by another run meanwhile is not lost.
  auto out = VELMORA_TRY(store.sign_out(command.gateway));
  print_err(out.had_session ? fmt::format("signed out of {}\n", out.origin)
                            : fmt::format("no session for {}\n", out.origin));
  // The next command without --gateway goes to the gateway that took its place.
  if (stderr_is_terminal() && out.now_current)
    print_err(fmt::format("{} is the current gateway now\n", *out.now_current));
  return {};
}

}  // namespace velmora
