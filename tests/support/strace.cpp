/*
 * Prepares options for a run under strace and cuts the trace it wrote into calls, then into bare
 * names.
 */
#include "support/strace.hpp"

#include <cstdlib>
#include <sstream>

namespace velmora::test {

RunOptions under_strace(RunOptions options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended last because the last setting of an option wins: "abort_on_error=1" becomes
  // "abort_on_error=1:detect_leaks=0". The colon is left out when there is nothing before it.
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  return options;
}

std::vector<std::string> strace_calls(const std::string& path) {
  std::vector<std::string> calls;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    // "PID name(arguments) = result", the PID padded with spaces.
    const size_t start = line.find_first_not_of(' ', line.find(' '));
    // "+++" starts an exit line and "---" a signal line.
    if (start == std::string::npos || line.compare(start, 3, "+++") == 0 || line.compare(start, 3, "---") == 0 ||
        line.find('(', start) == std::string::npos)
      continue;
    calls.push_back(line.substr(start));
  }
  return calls;
}

std::vector<std::string> call_names(std::vector<std::string> calls) {
  // Each entry must hold a "(", as those of strace_calls do; erase throws without one.
  for (std::string& call : calls) call.erase(call.find('('));
  return calls;
}

}  // namespace velmora::test
