#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

// CMake's project version.
inline constexpr std::string_view k_version = VELMORA_VERSION;

// Printed byte for byte; no trailing newline of its own.
extern const std::string_view k_usage;

// A command a person types, with its own help: usage, options, what it writes where, an
// example. Printed byte for byte; no trailing newline of its own.
struct CommandEntry {
  std::string_view name;
  std::string_view help;
};

// Every command but help and version, in the usage text's order. Spell-checking, `velmora help
// <command>` and the hint for options typed before the command all take their words from here.
std::span<const CommandEntry> command_table();

// The help of `command`; nullopt for a word that is not one of command_table().
std::optional<std::string_view> command_help(std::string_view command);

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
struct StatusCommand {
  bool json = false;  // --json, which only status takes
};
struct UnenrollCommand {
  bool global = false;
};
struct LogoutCommand {
  std::optional<std::string> gateway;
  bool all = false;
};
// `velmora help <command>` and `velmora <command> --help` name the command; plain help does not.
struct HelpCommand {
  std::optional<std::string> command;
};
struct VersionCommand {};

using ParsedCommand = std::variant<LoginCommand, EnrollCommand, TokenCommand, OtelHeadersCommand,
                                   ModelsCommand, StatusCommand, LogoutCommand, HelpCommand,
                                   VersionCommand, UnenrollCommand>;

struct ParseError {
  std::string message;
  // For an unknown command or option, the known one nearest to it, as a person's hint names it
  // ("velmora login", "--no-browser"); nullopt when none is near.
  std::optional<std::string> did_you_mean = std::nullopt;
  // For options typed before the command ("--gateway URL status"): the same arguments with the
  // command first ("status --gateway URL"), a command line that parses; nullopt otherwise.
  std::optional<std::vector<std::string>> right_order = std::nullopt;
};

// Pure: reads no environment and touches no file. `args` excludes the program name.
std::variant<ParsedCommand, ParseError> parse_args(const std::vector<std::string>& args);

}  // namespace velmora
