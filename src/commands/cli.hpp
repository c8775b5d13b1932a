#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

// CMake's project version.
inline constexpr std::string_view k_version = VELMORA_VERSION;

// Printed byte for byte; no trailing newline of its own.
extern const std::string_view k_usage;

struct LoginCommand {
  std::string gateway;
  bool no_browser = false;
};
struct EnrollCommand {
  std::optional<std::string> gateway;
  bool no_browser = false;
  bool global = false;
};
struct TokenCommand {
  std::optional<std::string> gateway;
};
struct OtelHeadersCommand {
  std::optional<std::string> gateway;
};
struct ModelsCommand {
  std::optional<std::string> gateway;
};
struct StatusCommand {};
struct UnenrollCommand {
  bool global = false;
};
struct LogoutCommand {
  std::optional<std::string> gateway;
  bool all = false;
};
struct HelpCommand {};
struct VersionCommand {};

using ParsedCommand = std::variant<LoginCommand, EnrollCommand, TokenCommand, OtelHeadersCommand,
                                   ModelsCommand, StatusCommand, LogoutCommand, HelpCommand,
                                   VersionCommand, UnenrollCommand>;

struct ParseError {
  std::string message;
  // For an unknown command or option, the known one nearest to it, as a person's hint names it
  // ("velmora login", "--no-browser"); nullopt when none is near.
  std::optional<std::string> did_you_mean = std::nullopt;
};

// Pure: reads no environment and touches no file. `args` excludes the program name.
std::variant<ParsedCommand, ParseError> parse_args(const std::vector<std::string>& args);

}  // namespace velmora
