#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace velmora {

struct Credentials;

// The gateway for commands that may fall back: the given text, else ANTHROPIC_BASE_URL, else
// the load problem's message, else `current`, else "not signed in — run: velmora login
// <gateway-url>". `credentials_path` is shown in the unreadable-file message.
[[nodiscard]] Result<std::string> select_gateway(const std::optional<std::string>& gateway_text,
                                                 std::string_view credentials_path,
                                                 const std::optional<std::string>& current,
                                                 const std::optional<std::string>& load_problem);

// The same, reading the three values from `credentials`.
[[nodiscard]] Result<std::string> select_gateway(const std::optional<std::string>& gateway_text,
                                                 const Credentials& credentials);

}  // namespace velmora
