#include "lib/base/base64url.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Base64url, StrictDecoding) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case k_cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"-_8", "\xFB\xFF"},
      {"_-A", "\xFF\xE0"},
      {"Zg==", std::nullopt},
      {"Zm8=", std::nullopt},
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"+/8", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zh", std::nullopt},
      {"Zm9", std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_base64url(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmora
