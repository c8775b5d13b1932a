#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/enroll.hpp"
#include "commands/login.hpp"
#include "commands/logout.hpp"
#include "commands/models.hpp"
#include "commands/status.hpp"
#include "commands/token_commands.hpp"
#include "commands/unenroll.hpp"
#include "lib/base/error.hpp"

namespace velmora {

// CMake's project version.
inline constexpr std::string_view k_version = VELMORA_VERSION;

// Printed byte for byte; no trailing newline of its own.
extern const std::string_view k_usage;

// `velmora help <command>` and `velmora <command> --help` name the command; plain help does not.
struct HelpCommand {
  std::optional<std::string> command;
};
struct VersionCommand {};

// Each command's own type is in its own header; help and version are the parser's.
using ParsedCommand = std::variant<LoginCommand, EnrollCommand, TokenCommand, OtelHeadersCommand, ModelsCommand,
                                   StatusCommand, LogoutCommand, HelpCommand, VersionCommand, UnenrollCommand>;

struct ParseError {
  std::string message;
  // For an unknown command or option, the known one nearest to it, as a person's hint names it
  // ("velmora login", "--no-browser"); nullopt when none is near.
  std::optional<std::string> did_you_mean = std::nullopt;
  // For options typed before the command ("--gateway URL status"): the same arguments with the
  // command first ("status --gateway URL"), a command line that parses; nullopt otherwise.
  std::optional<std::vector<std::string>> right_order = std::nullopt;
};

// The words after a command, walked once before the command word is looked at: what a row's
// parse builds its command from.
struct CommandWords {
  std::vector<std::string> positional;
  std::optional<std::string> gateway;  // the last --gateway, in either form
  bool no_browser = false;
  bool global = false;
  bool all = false;
  bool json = false;
};

// A command a person types: one row of the command table, which parsing, dispatch, the trace
// line, the help, spell-checking and the shell completions all take it from.
struct CommandEntry {
  std::string_view name;
  // The options it takes, in the order its help, its trace line and the completions give them.
  std::span<const std::string_view> options;
  // Its own help: usage, options, what it writes where, an example. Printed byte for byte; no
  // trailing newline of its own.
  std::string_view help;
  // The command from the words after `name`, or why they do not make one.
  std::variant<ParsedCommand, ParseError> (*parse)(std::string_view name, const CommandWords& words);
  // Whether `command` is of this row's type.
  bool (*owns)(const ParsedCommand& command);
  Result<void> (*run)(const ParsedCommand& command);
  // The words after the name in the debug trace's line (" --gateway \"…\"", " --all").
  std::string (*describe)(const ParsedCommand& command);
};

// Every command but help and version, in the usage text's order.
std::span<const CommandEntry> command_table();

// The row named `command`; nullptr for a word that is not one of command_table().
const CommandEntry* command_entry(std::string_view command);

// The row whose parse made `command`; nullptr for help and version.
const CommandEntry* command_entry(const ParsedCommand& command);

// The help of `command`; nullopt for a word that is not one of command_table().
std::optional<std::string_view> command_help(std::string_view command);

// Pure: reads no environment and touches no file. `args` excludes the program name.
std::variant<ParsedCommand, ParseError> parse_args(const std::vector<std::string>& args);

}  // namespace velmora
