// velmora_command_table: prints the command table, one command a line: its name, then the
// options it takes, each after one space. The completion test holds the word lists of the
// shipped shell completions against it.

#include <cstdio>
#include <string>

#include "commands/cli.hpp"

int main() {
  for (const velmora::CommandEntry& c : velmora::command_table()) {
    std::string line(c.name);
    for (std::string_view option : c.options) line.append(" ").append(option);
    std::printf("%s\n", line.c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
