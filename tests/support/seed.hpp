#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/json.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"

namespace velmora::test {

// A session as a test puts it into credentials.json.
struct SeedSession {
  std::string jwt;
  std::optional<std::string> refresh_token;
  std::string token_endpoint;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
};

// Whole seconds of the wall clock since the Unix epoch, read independently of the program.
uint64_t unix_now();

// A session `lifetime` seconds long that ends `left` seconds from now (negative: that long ago).
SeedSession session_ending_in(std::string jwt, std::optional<std::string> refresh_token, std::string token_endpoint,
                              int64_t lifetime, int64_t left);

// The tool's home for a run whose HOME is `home` ($HOME/.config/velmora), and its files.
std::string velmora_home(const TempDir& home);
std::string credentials_path(const TempDir& home);

// A session record in the stored layout: "jwt", "refresh_token" (left out when absent),
// "token_endpoint", "issued_at", "expires_at".
Json session_record(const std::string& jwt, const std::optional<std::string>& refresh_token,
                    const std::string& token_endpoint, uint64_t issued_at, uint64_t expires_at);

// A "sessions" entry that keeps `record` in the file ("storage" first), or one that says the
// session is in the OS secure store.
Json slot_in_file(const Json& record);
Json slot_in_keyring();

// The "file" slot JSON a seeded session is written as.
Json file_slot(const SeedSession& session);

// The text of credentials.json as the program writes it: "current" when given, then
// "sessions", two-space indentation, no final newline.
std::string credentials_text(const std::optional<std::string>& current, const Json& sessions);

// Writes `text` as `dir`/credentials.json, making `dir` first.
void write_credentials(const std::string& dir, const std::string& text);

// Writes credentials.json with one "file" slot per origin, in the order given, and `current`;
// the tool's home private to its owner (0700) and the file 0600, as the tool keeps them.
void seed_credentials(const TempDir& home, const std::vector<std::pair<std::string, SeedSession>>& sessions,
                      const std::optional<std::string>& current);

// One file session for `origin`, which is also `current`.
void seed_file_session(const TempDir& home, const std::string& origin, const SeedSession& session);

// credentials.json as JSON; null when it is missing or not JSON.
Json read_credentials(const TempDir& home);

// Options for a run in `home` that keeps sessions in the file, with `env` added.
RunOptions file_store_run(const TempDir& home, std::map<std::string, std::optional<std::string>> env = {});

// Runs every job on its own thread at once and gives the results in the order of `jobs`.
std::vector<RunResult> run_concurrently(const std::vector<std::function<RunResult()>>& jobs);

// What is wrong with the headers the gateway saw in `request`, or "" when nothing: the tool's
// user agent and accept value, no accept-encoding or cookie, the tool's own header names in
// lower case, and none but host, user-agent, accept, content-type and content-length (form
// POSTs), authorization (only when `authorization` is given, with that value).
std::string header_problems(const LoggedRequest& request, const std::optional<std::string>& authorization, bool form);

// A program to name in BROWSER (or to put on PATH) that records the arguments it was started
// with, one per line, in a file of `dir`.
class RecordingBrowser {
 public:
  explicit RecordingBrowser(const TempDir& dir, const std::string& name = "recording-browser");
  const std::string& program() const { return m_program; }
  // The directory that holds the program, for PATH.
  const std::string& directory() const { return m_dir; }
  // What the program recorded, waiting up to `wait` for the detached process; nullopt when it
  // did not run in that time.
  std::optional<std::string> recorded(std::chrono::milliseconds wait) const;

 private:
  std::string m_dir;
  std::string m_program;
  std::string m_record;
};

}  // namespace velmora::test
