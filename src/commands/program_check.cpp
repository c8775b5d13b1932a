/*
 * Works out, without starting a shell, whether the program a command names can be run.
 * first_program turns the first word into a literal name, which program_problem can then look up:
 * directly when it holds a slash, otherwise through the directories of PATH.
 */
#include "commands/program_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velmora {

std::optional<std::string> first_program(std::string_view command) {
  std::string word;
  size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  for (; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (c == '\'') {
      size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word += command.substr(i + 1, close - i - 1);
      // The loop's own ++i steps over the closing quote, so adjoining pieces join: a'b c'd gives
      // ab cd.
      i = close;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '$' || command[i] == '`') return std::nullopt;
        // Inside double quotes a backslash escapes only these four; before another character it
        // stays in the word.
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("$`\"\\").find(command[i + 1]) != std::string_view::npos)
          ++i;
        word += command[i];
      }
      if (i == command.size()) return std::nullopt;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (std::string_view("$`;&|<>()*?[~#=").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (word.empty()) return std::nullopt;
  return word;
}

std::optional<ProgramProblem> program_problem(const std::string& program) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    // A directory can pass the X_OK test too, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return ProgramProblem{"helper_not_found", "does not exist"};
    if (!runnable(program)) return ProgramProblem{"helper_not_executable", "is not executable"};
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  // With <= an empty last entry counts as well: for "/bin:" start reaches 5, the size, and that
  // entry is searched as the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir(dirs.substr(start, end - start));
    if (runnable((dir.empty() ? std::string(".") : dir) + "/" + program)) return std::nullopt;
    start = end + 1;
  }
  return ProgramProblem{"helper_not_on_path", "is not on PATH"};
}

}  // namespace velmora
