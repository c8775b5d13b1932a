#pragma once

#include <map>
#include <string>

#include "lib/store/session.hpp"

namespace velmora {

// The sessions that ended runs left, renewing the stored ones, that could not be saved into
// credentials.json, by gateway, and the save's failure. Their files are all kept, and they hold
// the newest refresh tokens: the stored ones may already be void at the gateway.
struct UnsavedRenewals {
  std::map<std::string, Session> sessions;
  std::string problem;
};

// What runs that ended before their save completed left in the home: their sessions are taken
// into credentials.json where they renew the stored ones, step by step by their refresh tokens,
// then the temporary files of runs that are gone are removed. Runs under the lock; a failure keeps every leftover.
// Gives the later sessions that could not be saved.
UnsavedRenewals adopt_unsaved_renewals(const std::string& home);

}  // namespace velmora
