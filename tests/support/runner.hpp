#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// A fresh temporary directory, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// How one run of the built binary is started. The environment is clean: PATH, a fresh HOME
// (the `home` given), LANG=C.UTF-8, and nothing of the caller's VELMORA_*, ANTHROPIC_BASE_URL,
// OTEL_*, BROWSER, CLAUDE_CONFIG_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_* or proxy variables;
// `env` adds or replaces variables, and an entry whose value is nullopt removes one.
struct RunOptions {
  std::string home;
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  int timeout_seconds = 60;
  // Connect the run to the test's private Secret Service bus (VELMORA_TEST_BUS_ADDRESS).
  bool with_bus = false;
};

// The environment of a run as "NAME=value" entries (see RunOptions).
std::vector<std::string> run_environment(const RunOptions& options);

// Runs the velmora binary with `args` and collects both streams and the status.
RunResult run_velmora(const std::vector<std::string>& args, const RunOptions& options);

// Runs any program (looked up on PATH) the same way.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// The private bus address of the test run, or nullopt when the run has no Secret Service.
std::optional<std::string> test_bus_address();

// Reads a whole file; empty when missing.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The names in `dir`, sorted.
std::vector<std::string> dir_listing(const std::string& dir);

// `text` with the first `from` replaced by `to`; throws (failing the test) when `from` is not in
// it, so that an edit that missed cannot pass for one that was made.
std::string replaced(std::string text, std::string_view from, std::string_view to);

// A result's failure message, or "(succeeded)".
std::string error_of(const auto& result) { return result ? std::string("(succeeded)") : result.error().message; }

}  // namespace velmora::test
