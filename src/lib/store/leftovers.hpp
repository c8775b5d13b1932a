#pragma once

#include <string>

namespace velmora {

// What runs that ended before their save completed left in the home: their sessions are taken
// into credentials.json where they are later than the stored ones, then the temporary files of
// runs that are gone are removed. Runs under the lock; a failure keeps every leftover.
void adopt_leftovers(const std::string& home);

}  // namespace velmora
