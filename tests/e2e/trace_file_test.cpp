// VELMORA_LOG_FILE: the trace goes to the file, each line with its wall-clock time in UTC, its
// time since the run's start and its process id, while
// the terminal keeps what a person needs; the lines that name a poll's OAuth error, a renewal's
// outcome and the certificates a request trusted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"
#include "support/test_tls.hpp"

namespace velmora {
namespace {

using test::FakeGateway;
using test::json_answer;
using test::LiveRun;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::Terminal;

// A made-up value with a mark of its own, so searching the trace file for it can match only a
// leaked device code.
constexpr const char* k_device_code = "dc-SECRET-Vb7Rt2Lq";
constexpr const char* k_prefix = "velmora[debug]: ";

// One line of a trace file, taken apart.
struct FileLine {
  std::string utc;  // "2027-01-04T16:30:32.123Z"
  long long ms = 0;
  std::string pid;
  std::string text;
};

// The UTC time of `secs` since the epoch as the trace writes it, to the second.
std::string utc_of(uint64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// The lines of a trace file; a line that does not have the file's form fails the test.
std::vector<FileLine> file_lines(const std::string& content) {
  static const std::regex form(
      R"(([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z) velmora\[debug\]: \+([0-9]+)\.([0-9]{3})s \[([0-9]+)\] (.+))");
  std::vector<FileLine> out;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (m.empty()) continue;
    out.push_back({m[1], std::stoll(m[2]) * 1000 + std::stoll(m[3]), m[4], m[5]});
  }
  return out;
}

// Compares the whole text, so it suits lines with no varying part. A line that ends in a byte
// count or a duration needs has_start instead.
bool has_text(const std::vector<FileLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.text == text) return true;
  return false;
}

bool has_start(const std::vector<FileLine>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.text.starts_with(start)) return true;
  return false;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. If stat
// fails, the zeroed struct makes the result 0, which also fails the callers' comparisons.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TraceFileEndToEnd, SignInKeepsTheScreenAndTheFileTakesTheTrace) {
  FakeGateway gw;
  Json device = gw.default_device_authorization();
  device["device_code"] = k_device_code;
  gw.answer("/device", json_answer(device));
  gw.answer_sequence("/token", {json_answer(Json{{"error", "authorization_pending"}}, 400),
                                json_answer(Json{{"error", "slow_down"}}, 400), json_answer(gw.default_tokens())});
  TempDir home;
  const std::string log = home / "trace.log";
  const RunOptions options = test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", log}});
  const std::string started = utc_of(test::unix_now());
  LiveRun run({"login", gw.origin(), "--no-browser"}, options, Terminal::yes);
  RunResult r = run.finish();
  const std::string ended = utc_of(test::unix_now() + 1);
  ASSERT_EQ(r.status, 0) << r.err;

  // The screen: the link first, the report last, and no trace line anywhere.
  const std::string screen = test::rendered_screen(r.err);
  EXPECT_TRUE(screen.starts_with(test::sign_in_lines(test::default_link(gw)))) << screen;
  EXPECT_TRUE(screen.ends_with("Signed in to " + gw.origin() + " as user@example.com\n")) << screen;
  EXPECT_EQ(r.err.find("velmora[debug]"), std::string::npos) << r.err;

  const std::string content = test::read_file(log);
  EXPECT_EQ(mode_of(log), 0600u);
  auto lines = file_lines(content);
  ASSERT_GE(lines.size(), 6u) << content;
  EXPECT_EQ(lines.front().text, "velmora 0.3.0: login \"" + gw.origin() + "\" --no-browser");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].ms, lines[i - 1].ms) << content;
    EXPECT_EQ(lines[i].pid, lines.front().pid) << content;
  }
  // The wall clock of the run, in UTC: the same text order as time order.
  for (const auto& l : lines) {
    EXPECT_GE(l.utc, started) << content;
    EXPECT_LE(l.utc, ended) << content;
  }
  // The device answer's lifetimes, with the code's end as epoch seconds and in UTC.
  bool device_traced = false;
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_match(
            l.text, m,
            std::regex(R"(device authorization: expires_in 600 s \(until ([0-9]+) \(([^)]+)Z\)\), interval 1 s)")))
      continue;
    device_traced = true;
    EXPECT_EQ(m[2].str(), utc_of(std::stoull(m[1]))) << l.text;
  }
  EXPECT_TRUE(device_traced) << content;
  // The first poll after 1 s, the second 1 s later; then 6 s after the slow_down.
  EXPECT_GE(lines.back().ms, 8000) << content;
  EXPECT_TRUE(has_text(lines, "device poll: HTTP 400, authorization_pending; next poll in 1 s")) << content;
  EXPECT_TRUE(has_text(lines, "device poll: HTTP 400, slow_down; next poll in 6 s")) << content;
  const Json tokens = gw.default_tokens();
  for (const std::string& secret : {std::string(k_device_code), tokens["access_token"].get<std::string>(),
                                    tokens["refresh_token"].get<std::string>()})
    EXPECT_EQ(content.find(secret), std::string::npos) << secret;

  // A second run appends, and leaves standard error as it is without a trace.
  RunResult status = test::run_velmora({"status"}, options);
  RunResult untraced = test::run_velmora({"status"}, test::file_store_run(home));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.err, untraced.err);
  // The two runs may fall on either side of a minute: the remaining time is not what differs.
  const std::regex minutes("ends in [0-9]+m");
  EXPECT_EQ(std::regex_replace(status.out, minutes, "ends in Nm"),
            std::regex_replace(untraced.out, minutes, "ends in Nm"));
  const std::string after = test::read_file(log);
  ASSERT_TRUE(after.starts_with(content));
  auto added = file_lines(after.substr(content.size()));
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.front().text, "velmora 0.3.0: status");
  EXPECT_NE(added.front().pid, lines.front().pid);
}

TEST(TraceFileEndToEnd, WhereTheTraceGoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;  // besides VELMORA_LOG=debug
    bool file_made;
    std::string err_start;  // how standard error begins ("" when it stays empty)
  };
  TempDir home;
  const std::string missing_dir = home / "no-such-dir/trace.log";
  const Case k_cases[] = {
      {"to the file", {{"VELMORA_LOG_FILE", home / "t1.log"}}, true, ""},
      {"an empty name: standard error", {{"VELMORA_LOG_FILE", ""}}, false, "velmora[debug]: velmora 0.3.0: status\n"},
      {"a file that cannot be made: said once, then standard error",
       {{"VELMORA_LOG_FILE", missing_dir}},
       false,
       "velmora: VELMORA_LOG_FILE: " + missing_dir +
           ": No such file or directory (os error 2); the trace goes to standard error\n"
           "velmora[debug]: velmora 0.3.0: status\n"},
      {"no trace asked for: no file",
       {{"VELMORA_LOG_FILE", home / "t2.log"}, {"VELMORA_LOG", std::nullopt}},
       false,
       ""},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace("VELMORA_LOG", "debug");
    RunResult r = test::run_velmora({"status"}, test::file_store_run(home, env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
    const std::string& path = *c.env.at("VELMORA_LOG_FILE");
    EXPECT_EQ(!path.empty() && std::filesystem::exists(path), c.file_made);
    if (c.file_made) {
      auto lines = file_lines(test::read_file(path));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().text, "velmora 0.3.0: status");
    }
  }
}

TEST(TraceFileEndToEnd, AnExistingFileIsAppendedToAndKeepsItsMode) {
  TempDir home;
  const std::string log = home / "trace.log";
  // This line does not have the trace form, so it has to be cut off before file_lines reads the
  // rest.
  test::write_file(log, "earlier line\n");
  // Deliberately not the 0600 that a new file gets, so a run that reset the mode of an existing
  // file would be noticed at the end.
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  RunResult r =
      test::run_velmora({"status"}, test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", log}}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string content = test::read_file(log);
  ASSERT_TRUE(content.starts_with("earlier line\n")) << content;
  // 13 is the length of "earlier line\n", newline included. Change both together.
  auto lines = file_lines(content.substr(13));
  ASSERT_FALSE(lines.empty()) << content;
  EXPECT_EQ(lines.front().text, "velmora 0.3.0: status");
  EXPECT_EQ(mode_of(log), 0640u);
}

// A trace file must be a regular file (or a terminal) of the user's own that others cannot
// write; anything else is said in one line, the trace goes to standard error, and the run goes
// on at once. Nothing is written where the name points: not through a symbolic link, not into a
// FIFO (whose open would wait for a reader for ever), not into another user's file.
TEST(TraceFileEndToEnd, OnlyTheUsersOwnRegularFileTakesTheTrace) {
  struct Made {
    std::string path;
    std::string target;  // the file that must stay as it was; "" for none
    int reader = -1;     // a FIFO's reading end, held by the test
  };
  struct Case {
    const char* name;
    std::function<Made(const TempDir&)> make;
    std::string why;  // after the path; "" when the file takes the trace
  };
  auto file_with = [](const std::string& path, mode_t mode, uid_t owner) {
    test::write_file(path, "earlier line\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << "changing a file's owner needs root";
  };
  const Case k_cases[] = {
      {"a FIFO nobody reads",
       [](const TempDir& dir) {
         const std::string fifo = dir / "trace.fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return Made{fifo, "", -1};
       },
       ": not a regular file"},
      {"a FIFO with a reader",
       [](const TempDir& dir) {
         const std::string fifo = dir / "trace.fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return Made{fifo, "", ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
       },
       ": not a regular file"},
      {"a symbolic link to a file of the user's",
       [&](const TempDir& dir) {
         const std::string target = dir / "target.log";
         file_with(target, 0600, ::geteuid());
         std::filesystem::create_symlink(target, dir / "trace.log");
         return Made{dir / "trace.log", target};
       },
       ": not used, since it is a symbolic link"},
      {"a symbolic link to nothing",
       [](const TempDir& dir) {
         std::filesystem::create_symlink(dir / "made-through-the-link.log", dir / "trace.log");
         return Made{dir / "trace.log", dir / "made-through-the-link.log"};
       },
       ": not used, since it is a symbolic link"},
      {"a 0666 file of another user",
       [&](const TempDir& dir) {
         file_with(dir / "trace.log", 0666, 65534);
         return Made{dir / "trace.log", dir / "trace.log"};
       },
       ": not used, since it belongs to another user (uid 65534; this user is uid " + std::to_string(::geteuid()) +
           ")"},
      {"a 0600 file of another user",
       [&](const TempDir& dir) {
         file_with(dir / "trace.log", 0600, 65534);
         return Made{dir / "trace.log", dir / "trace.log"};
       },
       ": not used, since it belongs to another user (uid 65534; this user is uid " + std::to_string(::geteuid()) +
           ")"},
      {"a file of the user's that others may write",
       [&](const TempDir& dir) {
         file_with(dir / "trace.log", 0646, ::geteuid());
         return Made{dir / "trace.log", dir / "trace.log"};
       },
       ": not used, since other users may write to it (mode 0646)"},
      {"a device",
       [](const TempDir&) {
         return Made{"/dev/null", "", -1};
       },
       ": not a regular file"},
      {"a file of the user's that the group may write",
       [&](const TempDir& dir) {
         file_with(dir / "trace.log", 0620, ::geteuid());
         return Made{dir / "trace.log", "", -1};
       },
       ""},
  };
  FakeGateway gw;
  const std::string jwt = test::make_jwt_for_email("user@example.com");
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    test::seed_file_session(home, gw.origin(), test::session_ending_in(jwt, "rt-x", gw.url("/token"), 3600, 3000));
    const Made made = c.make(home);
    const std::string before = made.target.empty() ? "" : test::read_file(made.target);
    const bool target_existed = !made.target.empty() && std::filesystem::exists(made.target);
    RunOptions options = test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", made.path}});
    options.timeout_seconds = 20;
    const auto started = std::chrono::steady_clock::now();
    RunResult r = test::run_velmora({"token"}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jwt + "\n");
    // The generous bound of a run that must not wait on the file at all.
    EXPECT_LT(took, std::chrono::seconds(3));
    if (c.why.empty()) {
      EXPECT_EQ(r.err, "");
      auto lines = file_lines(test::read_file(made.path).substr(13));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().text, "velmora 0.3.0: token");
    } else {
      EXPECT_TRUE(r.err.starts_with("velmora: VELMORA_LOG_FILE: " + made.path + c.why +
                                    "; the trace goes to standard error\n"
                                    "velmora[debug]: velmora 0.3.0: token\n"))
          << r.err;
    }
    if (!made.target.empty()) {
      EXPECT_EQ(std::filesystem::exists(made.target), target_existed);
      if (target_existed) {
        EXPECT_EQ(test::read_file(made.target), before);
      }
    }
    if (made.reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(made.reader, &byte, 1), 0) << "the FIFO's reader got the trace";
      ::close(made.reader);
    }
  }
}

// A terminal named as the trace file takes the trace, each line with its time.
TEST(TraceFileEndToEnd, ATerminalOfTheUsersTakesTheTrace) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_path = ::ptsname(master);
  // Held open here too, so that what the run wrote stays readable after it ended.
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  FakeGateway gw;
  TempDir home;
  const std::string jwt = test::make_jwt_for_email("user@example.com");
  test::seed_file_session(home, gw.origin(), test::session_ending_in(jwt, "rt-x", gw.url("/token"), 3600, 3000));
  RunResult r = test::run_velmora(
      {"token"}, test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", slave_path}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, jwt + "\n");
  EXPECT_EQ(r.err, "");
  std::string got;
  pollfd ready{master, POLLIN, 0};
  while (::poll(&ready, 1, 200) > 0) {
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(slave);
  ::close(master);
  EXPECT_TRUE(
      std::regex_search(got, std::regex(R"(velmora\[debug\]: \+[0-9]+\.[0-9]{3}s \[[0-9]+\] velmora 0\.3\.0: token)")))
      << got;
}

TEST(TraceFileEndToEnd, RenewalOutcomeAndCertificatesByScheme) {
  struct Case {
    const char* name;
    test::Transport transport;
    std::string clause;  // what the request's line says of certificates
  };
  const std::string ca = test::test_tls().ca_file;
  const Case k_cases[] = {
      {"https names the bundle", test::Transport::https, "(direct, trusting SSL_CERT_FILE=" + ca + "): HTTP 200, "},
      {"plain http trusts nothing", test::Transport::http, "(direct, plain http, trusting no certificate): HTTP 200, "},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw(c.transport);
    TempDir home;
    // Due: five minutes left of an hour; the answer's token lasts 3600 s and rotates the refresh.
    test::seed_file_session(
        home, gw.origin(),
        test::session_ending_in(test::make_jwt_for_email("user@example.com"), "rt-old", gw.url("/token"), 3600, 300));
    const std::string log = home / "trace.log";
    const uint64_t before = test::unix_now();
    RunResult r = test::run_velmora(
        {"token"},
        test::file_store_run(home, {{"VELMORA_LOG", "debug"}, {"VELMORA_LOG_FILE", log}, {"SSL_CERT_FILE", ca}}));
    const uint64_t after = test::unix_now();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string content = test::read_file(log);
    auto lines = file_lines(content);
    EXPECT_TRUE(has_start(lines, "http POST " + gw.url("/token") + " " + c.clause)) << content;
    EXPECT_EQ(content.find(c.transport == test::Transport::http ? "SSL_CERT_FILE" : "plain http"), std::string::npos)
        << content;

    // Session times as epoch seconds and in UTC.
    bool found = false;
    const std::regex renewed(
        R"(renewal: renewed, expires_at ([0-9]+) \(([^)]+)Z\), lifetime ([0-9]+) s, refresh token (\S+))");
    for (const auto& l : lines) {
      std::smatch m;
      if (!std::regex_match(l.text, m, renewed)) continue;
      found = true;
      const uint64_t expires_at = std::stoull(m[1]);
      EXPECT_GE(expires_at, before + 3600);
      EXPECT_LE(expires_at, after + 3600);
      EXPECT_EQ(m[2].str(), utc_of(expires_at));
      EXPECT_EQ(m[3].str(), "3600");
      EXPECT_EQ(m[4].str(), "rotated");
    }
    EXPECT_TRUE(found) << content;
    const std::regex decision(
        R"(renewal \(quick look\): expires_at ([0-9]+) \(([^)]+)Z\), now ([0-9]+) \(([^)]+)Z\), .*)");
    bool decided = false;
    for (const auto& l : lines) {
      std::smatch m;
      if (!std::regex_match(l.text, m, decision)) continue;
      decided = true;
      EXPECT_EQ(m[2].str(), utc_of(std::stoull(m[1])));
      EXPECT_EQ(m[4].str(), utc_of(std::stoull(m[3])));
    }
    EXPECT_TRUE(decided) << content;
  }
}

TEST(TraceFileEndToEnd, TraceOnATerminalCarriesTimesAndOnAPipeNone) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(
      home, gw.origin(),
      test::session_ending_in(test::make_jwt_for_email("user@example.com"), "rt-x", gw.url("/token"), 3600, 3000));
  const RunOptions options = test::file_store_run(home, {{"VELMORA_LOG", "debug"}});
  // On a terminal: the UTC time first, then the time since the start; the session's times in
  // UTC too. On a pipe: the lines as they always were.
  const std::regex timed(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z velmora\[debug\]: \+[0-9]+\.[0-9]{3}s (.+))");
  const std::regex decision_in_utc(
      R"(renewal \(quick look\): expires_at [0-9]+ \([-0-9T:]+Z\), now [0-9]+ \([-0-9T:]+Z\), .*)");
  const std::regex decision_plain(
      R"(renewal \(quick look\): expires_at [0-9]+, now [0-9]+, threshold [0-9]+ s: not due)");
  for (Terminal terminal : {Terminal::yes, Terminal::no}) {
    SCOPED_TRACE(terminal == Terminal::yes ? "terminal" : "pipe");
    LiveRun run({"models"}, options, terminal);
    RunResult r = run.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(test::rendered_screen(r.err));
    int traced = 0, decisions = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      std::string text;
      if (terminal == Terminal::yes && std::regex_match(line, m, timed)) {
        text = m[1];
      } else if (line.starts_with(k_prefix)) {
        EXPECT_EQ(terminal, Terminal::no) << "untimed on a terminal: " << line;
        EXPECT_FALSE(
            std::regex_match(line.substr(std::string(k_prefix).size()), std::regex(R"(\+[0-9]+\.[0-9]{3}s .+)")))
            << line;
        text = line.substr(std::string(k_prefix).size());
      } else {
        EXPECT_EQ(line.find("velmora[debug]"), std::string::npos) << line;
        continue;
      }
      ++traced;
      if (!text.starts_with("renewal (quick look)")) continue;
      ++decisions;
      EXPECT_TRUE(std::regex_match(text, terminal == Terminal::yes ? decision_in_utc : decision_plain)) << text;
    }
    EXPECT_GE(traced, 3) << r.err;
    EXPECT_EQ(decisions, 1) << r.err;
  }
}

}  // namespace
}  // namespace velmora
