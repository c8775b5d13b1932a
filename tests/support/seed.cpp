/*
 * Prepares what a run of the tool finds on disk and checks what it leaves behind or sends. A
 * SeedSession becomes a record, the record a slot, and the slots the text of credentials.json,
 * which seed_credentials writes with the tool's permissions; read_credentials goes the other way.
 * file_store_run makes the matching run options, run_concurrently runs several jobs against each
 * other, header_problems judges a logged request, and RecordingBrowser stands in for a browser by
 * writing its arguments to a file.
 */
#include "support/seed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/wait.hpp"

namespace velmora::test {

uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned value.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Both times come from one reading of the clock, so they are exactly `lifetime` apart. With now =
// 10000, lifetime = 3600 and left = 600, the session ends at 10600 and was issued at 7000; with
// left = -5 it ended at 9995. The sums are signed so that a negative `left` works.
SeedSession session_ending_in(std::string jwt, std::optional<std::string> refresh_token, std::string token_endpoint,
                              int64_t lifetime, int64_t left) {
  int64_t now = static_cast<int64_t>(unix_now());
  SeedSession s;
  s.jwt = std::move(jwt);
  s.refresh_token = std::move(refresh_token);
  s.token_endpoint = std::move(token_endpoint);
  s.expires_at = static_cast<uint64_t>(now + left);
  s.issued_at = static_cast<uint64_t>(now + left - lifetime);
  return s;
}

std::string velmora_home(const TempDir& home) { return home / ".config/velmora"; }

std::string credentials_path(const TempDir& home) { return velmora_home(home) + "/credentials.json"; }

Json session_record(const std::string& jwt, const std::optional<std::string>& refresh_token,
                    const std::string& token_endpoint, uint64_t issued_at, uint64_t expires_at) {
  Json record = Json::object();
  record["jwt"] = jwt;
  // An absent token leaves the key out altogether; it is not written as null.
  if (refresh_token) record["refresh_token"] = *refresh_token;
  record["token_endpoint"] = token_endpoint;
  record["issued_at"] = issued_at;
  record["expires_at"] = expires_at;
  return record;
}

Json slot_in_file(const Json& record) {
  Json slot = Json::object();
  slot["storage"] = "file";
  // Copied after "storage" is set, so a record with a "storage" field of its own would replace
  // "file".
  for (const auto& [name, value] : record.items()) slot[name] = value;
  return slot;
}

Json slot_in_keyring() { return Json{{"storage", "keyring"}}; }

Json file_slot(const SeedSession& session) {
  return slot_in_file(session_record(session.jwt, session.refresh_token, session.token_endpoint, session.issued_at,
                                     session.expires_at));
}

std::string credentials_text(const std::optional<std::string>& current, const Json& sessions) {
  Json file = Json::object();
  if (current) file["current"] = *current;
  file["sessions"] = sessions;
  return file.dump(2);
}

void write_credentials(const std::string& dir, const std::string& text) {
  std::filesystem::create_directories(dir);
  write_file(dir + "/credentials.json", text);
}

// Replaces the whole file: slots from an earlier call are gone. `current` is written as given and
// need not name one of the sessions.
void seed_credentials(const TempDir& home, const std::vector<std::pair<std::string, SeedSession>>& sessions,
                      const std::optional<std::string>& current) {
  Json slots = Json::object();
  for (const auto& [origin, session] : sessions) slots[origin] = file_slot(session);
  std::filesystem::create_directories(velmora_home(home));
  // Sets the mode to exactly 0700, whatever the umask made of the new directory. It is done before
  // the file is written, so the file never lies in a more open directory.
  std::filesystem::permissions(velmora_home(home), std::filesystem::perms::owner_all);
  write_credentials(velmora_home(home), credentials_text(current, slots));
  ::chmod(credentials_path(home).c_str(), 0600);
}

void seed_file_session(const TempDir& home, const std::string& origin, const SeedSession& session) {
  seed_credentials(home, {{origin, session}}, origin);
}

Json read_credentials(const TempDir& home) {
  std::string text = read_file(credentials_path(home));
  // A missing file reads as empty text, so missing and empty both give null here.
  if (text.empty()) return nullptr;
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

RunOptions file_store_run(const TempDir& home, std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.home = home.path();
  options.env = std::move(env);
  // emplace does not replace an existing entry: a caller that names VELMORA_STORAGE in `env`, even
  // with nullopt to remove it, keeps its choice.
  options.env.emplace("VELMORA_STORAGE", "file");
  return options;
}

std::vector<RunResult> run_concurrently(const std::vector<std::function<RunResult()>>& jobs) {
  // Sized before any thread starts: each job then writes only its own element, which needs no
  // lock, and no element moves while threads run.
  std::vector<RunResult> results(jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  // `i` is captured by value because the loop goes on changing it; the rest can be captured by
  // reference because every thread is joined before the return.
  for (size_t i = 0; i < jobs.size(); ++i) threads.emplace_back([&, i] { results[i] = jobs[i](); });
  for (auto& t : threads) t.join();
  return results;
}

std::string header_problems(const LoggedRequest& request, const std::optional<std::string>& authorization, bool form) {
  std::string problems;
  auto expect = [&](std::string_view name, const std::optional<std::string>& want) {
    auto got = request.header(name);
    // Two absent values are equal, so a `want` of nullopt demands that the header is missing.
    if (got == want) return;
    problems += fmt::format("{}: got {}, want {}; ", name, got ? "\"" + *got + "\"" : "none",
                            want ? "\"" + *want + "\"" : "none");
  };
  expect("user-agent", "velmora/0.3.0");
  expect("accept", "*/*");
  expect("accept-encoding", std::nullopt);
  expect("cookie", std::nullopt);
  expect("authorization", authorization);
  expect("content-type", form ? std::optional<std::string>("application/x-www-form-urlencoded") : std::nullopt);
  if (!request.header("host")) problems += "host: none; ";
  if (form && !request.header("content-length")) problems += "content-length: none; ";
  // This list only catches names that are not expected at all. Whether authorization and
  // content-type belong in this request, and with which value, is settled by the calls above.
  static const std::set<std::string> k_allowed = {"host",         "user-agent",     "accept",
                                                  "content-type", "content-length", "authorization"};
  for (const auto& name : request.header_names) {
    // Looked up in lower case but reported as sent: "User-Agent" passes the list and is then named
    // for its spelling.
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!k_allowed.contains(folded)) problems += fmt::format("unexpected header: {}; ", name);
    // The headers HTTP/1.1 itself writes come in the transport's own spelling.
    bool own = folded != "host" && folded != "content-length";
    if (own && folded != name) problems += fmt::format("name not in lower case: {}; ", name);
  }
  return problems;
}

// The members are built in the order of their declaration, which matters because the program's
// path starts with m_dir. For the default name, the script is
// bin-recording-browser/recording-browser and the record is recording-browser.record beside that
// directory. The script has a directory to itself, so putting it on PATH brings in nothing else.
RecordingBrowser::RecordingBrowser(const TempDir& dir, const std::string& name)
    : m_dir(dir / ("bin-" + name)), m_program(m_dir + "/" + name), m_record(dir / (name + ".record")) {
  std::filesystem::create_directories(m_dir);
  // Written aside and renamed, so that a reader never sees half a record.
  write_file(m_program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_record + ".part'\nmv '" + m_record + ".part' '" +
                            m_record + "'\n");
  if (::chmod(m_program.c_str(), 0755) != 0) throw std::runtime_error("chmod of the browser failed");
}

// Returns as soon as the record exists, looking every 20 ms. The record stays in place, so a later
// call finds it without waiting.
std::optional<std::string> RecordingBrowser::recorded(std::chrono::milliseconds wait) const {
  if (!poll_until([&] { return std::filesystem::exists(m_record); }, wait, std::chrono::milliseconds(20)))
    return std::nullopt;
  return read_file(m_record);
}

}  // namespace velmora::test
