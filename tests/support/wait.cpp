/*
 * Polls a condition against a steady clock, so changes to the system time neither shorten nor
 * stretch a wait.
 */
#include "support/wait.hpp"

#include <thread>

namespace velmora::test {

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::microseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a zero limit gets one try, and a last check follows the
    // final sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

::testing::AssertionResult wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                      std::string_view what) {
  if (poll_until(done, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << " in vain";
}

}  // namespace velmora::test
