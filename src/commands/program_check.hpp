#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The program that the shell command `command` starts: its first word with the quoting undone.
// nullopt when that word is empty or holds an expansion or operator, which only a shell could
// resolve.
std::optional<std::string> first_program(std::string_view command);

// Why a program cannot be run: the problem's code in `status --json` and the words of its
// message.
struct ProgramProblem {
  std::string_view code;
  std::string_view text;
};

// What is wrong with `program` as a command to run: "does not exist", "is not executable",
// "is not on PATH"; nullopt when it can be run (or PATH is not set, so it cannot be told).
std::optional<ProgramProblem> program_problem(const std::string& program);

}  // namespace velmora
