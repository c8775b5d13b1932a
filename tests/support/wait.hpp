#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::test {

// Checks `done` every `every` until it holds or `limit` has passed; whether it held.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::microseconds every = std::chrono::milliseconds(10));

// The same as an assertion naming `what` was waited for, e.g.
//   ASSERT_TRUE(wait_until([&] { return !gw.requests().empty(); }, 20s, "the first request"));
[[nodiscard]] ::testing::AssertionResult wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                                    std::string_view what);

}  // namespace velmora::test
