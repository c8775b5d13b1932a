#pragma once

#include <string>
#include <vector>

#include "support/runner.hpp"

namespace velmora::test {

// Options for a run under strace: LeakSanitizer cannot work under ptrace and would end a
// sanitizer build's run, so leak checks are off there (every other check stays).
RunOptions under_strace(RunOptions options);

// The calls in an output file of strace -f, in order, each as strace shows it from its name on:
// "write(5, \"{\\n  \\\"sessions\"..., 312) = 312". Exits and signals are not calls.
std::vector<std::string> strace_calls(const std::string& path);

// The names of `calls` as strace_calls gives them, in order: "write", "rename".
std::vector<std::string> call_names(std::vector<std::string> calls);

}  // namespace velmora::test
