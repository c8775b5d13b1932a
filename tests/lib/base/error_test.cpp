#include "lib/base/error.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each step records that it ran, so a test sees where a failure stopped the caller.
struct Steps {
  std::vector<std::string> ran;

  Result<std::string> text(bool ok) {
    ran.push_back("text");
    if (!ok) return failure("no text", Cause::timed_out, "https://gw.example");
    return std::string("abc");
  }
  Result<void> check(bool ok) {
    ran.push_back("check");
    if (!ok) return usage_error("bad check");
    return {};
  }
  Result<std::unique_ptr<int>> owned(bool ok) {
    ran.push_back("owned");
    if (!ok) return cancelled("stopped");
    return std::make_unique<int>(4);
  }

  // text, check, owned in turn, each failure passed up as it came.
  Result<size_t> all(bool text_ok, bool check_ok, bool owned_ok) {
    const std::string t = VELMORA_TRY(text(text_ok));
    VELMORA_TRY(check(check_ok));
    const auto p = VELMORA_TRY(owned(owned_ok));
    ran.push_back("end");
    return t.size() + static_cast<size_t>(*p);
  }
};

TEST(Try, PassesTheFirstFailureUpAsItCameAndStopsThere) {
  struct Case {
    const char* name;
    bool text_ok, check_ok, owned_ok;
    Result<size_t> want;
    std::vector<std::string> ran;
  };
  const Case k_cases[] = {
      {"all succeed", true, true, true, size_t{7}, {"text", "check", "owned", "end"}},
      {"a value's failure, with its cause and subject",
       false,
       true,
       true,
       std::unexpected(Error{ErrorKind::failure, "no text", Cause::timed_out, "https://gw.example"}),
       {"text"}},
      {"a void result's failure, with its kind",
       true,
       false,
       true,
       std::unexpected(Error{ErrorKind::usage, "bad check"}),
       {"text", "check"}},
      {"a move-only value's failure",
       true,
       true,
       false,
       std::unexpected(Error{ErrorKind::cancelled, "stopped"}),
       {"text", "check", "owned"}},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Steps steps;
    EXPECT_EQ(steps.all(c.text_ok, c.check_ok, c.owned_ok), c.want);
    EXPECT_EQ(steps.ran, c.ran);
  }
}

std::expected<int, int> number(int error) {
  if (error != 0) return std::unexpected(error);
  return 20;
}

// Any std::expected: the error passes up in its own type, and uses nest.
std::expected<int, int> doubled(int error) { return 2 * VELMORA_TRY(number(VELMORA_TRY(number(0)) == 20 ? error : 0)); }

TEST(Try, WorksOnAnyExpectedAndNests) {
  EXPECT_EQ(doubled(0), 40);
  EXPECT_EQ(doubled(5), std::unexpected(5));
}

}  // namespace
}  // namespace velmora
