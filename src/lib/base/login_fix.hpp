#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora {

// "{what} — run: velmora login {gateway}": the fix that every message naming a lost or missing
// session ends with.
inline std::string with_login_fix(std::string_view what, std::string_view gateway = "<gateway-url>") {
  return fmt::format("{} \u2014 run: velmora login {}", what, gateway);
}

}  // namespace velmora
