// Sessions survive what the disk, the timing and other runs do, against a gateway that rotates
// refresh tokens and revokes the whole family when an old one comes back.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/store/saved_form.hpp"
#include "support/fake_gateway.hpp"
#include "support/renewal_runs.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/spawn.hpp"
#include "support/strace.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::json_answer;
using test::LoggedRequest;
using test::RotatingTokenEndpoint;
using test::RunResult;
using test::seed_due;
using test::TempDir;

const char* k_warning_start = "velmora: could not renew the session (";

// Runs `script` as root in a private mount namespace with VELMORA at $1 and the tool's home at
// $2; the script sees the test's environment for velmora runs.
RunResult run_in_mount_namespace(const std::string& script, const std::string& home_dir,
                                 const test::RunOptions& options) {
  return test::run_program(
      "unshare", {"-m", "--propagation", "private", "sh", "-c", script, "velmora-test", VELMORA_BINARY, home_dir},
      options);
}

// Mounting a small file system needs root; this test names that condition rather than pass.
bool can_mount() { return ::geteuid() == 0; }

// A due session of generation 0 against a rotating gateway, for a script that runs `token` in a
// private mount namespace: the script copies `seed()` in, mounts what it needs over the tool's
// home ($2, which is `out`/home) and writes what the runs said to `out`.
struct MountedHome {
  FakeGateway gw;
  RotatingTokenEndpoint tokens{gw};
  TempDir seed_home;
  TempDir out;
  TempDir run_home;

  MountedHome() {
    seed_due(seed_home, gw);
    std::filesystem::create_directory(home());
  }
  std::string seed() const { return test::credentials_path(seed_home); }
  std::string home() const { return out / "home"; }
  RunResult run(const std::string& script) const {
    return run_in_mount_namespace(script, home(), test::file_store_run(run_home, {{"VELMORA_HOME", home()}}));
  }
};

// The first `token` run of a script in a home it could not write ("first.*" in `out`): the
// current token, a warning that does not show the refresh token, and no temporary file left.
// That warning.
std::string expect_current_token_used(const TempDir& out) {
  EXPECT_EQ(test::read_file(out / "first.status"), "0\n");
  EXPECT_EQ(test::read_file(out / "first.out"), "jwt-0\n");
  const std::string err = test::read_file(out / "first.err");
  EXPECT_TRUE(err.starts_with(k_warning_start)) << err;
  EXPECT_EQ(err.find("rt-0"), std::string::npos);
  EXPECT_EQ(test::read_file(out / "first.ls").find(".credentials."), std::string::npos) << "a temporary file was left";
  return err;
}

// The `token` run once the home was mended ("second.*" and "after.json" in `out`): it renewed,
// once in all, with nothing said, and the file keeps the new refresh token.
void expect_renewed_once(const MountedHome& m) {
  EXPECT_EQ(test::read_file(m.out / "second.status"), "0\n");
  EXPECT_EQ(test::read_file(m.out / "second.out"), "jwt-1\n");
  EXPECT_EQ(test::read_file(m.out / "second.err"), "");
  EXPECT_EQ(m.tokens.refreshes(), 1);
  EXPECT_FALSE(m.tokens.revoked());
  Json after = Json::parse(test::read_file(m.out / "after.json"));
  EXPECT_EQ(after["sessions"][m.gw.origin()]["refresh_token"], "rt-1");
}

TEST(SessionSafety, FullDiskOrReadOnlyHomeSendsNoRefreshAndTheNextRunRenews) {
  if (!can_mount()) GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
  struct Case {
    const char* name;
    const char* break_it;  // makes the home unwritable
    const char* mend_it;   // makes it writable again
  };
  const Case k_cases[] = {
      {"full tmpfs", "dd if=/dev/zero of=\"$2/fill\" bs=4096 2>/dev/null; true", "rm -f \"$2/fill\""},
      {"read-only home", "mount -o remount,ro \"$2\"", "mount -o remount,rw \"$2\""},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    MountedHome m;
    const std::string script = fmt::format(
        "set -u\n"
        "mount -t tmpfs -o size=256k,mode=0700 velmora-test \"$2\" || exit 90\n"
        "cp \"{seed}\" \"$2/credentials.json\"\n"
        "{break_it}\n"
        "\"$1\" token > \"{out}/first.out\" 2> \"{out}/first.err\"; echo $? > \"{out}/first.status\"\n"
        "ls -a \"$2\" > \"{out}/first.ls\"\n"
        "{mend_it}\n"
        "\"$1\" token > \"{out}/second.out\" 2> \"{out}/second.err\"; echo $? > \"{out}/second.status\"\n"
        "cp \"$2/credentials.json\" \"{out}/after.json\"\n",
        fmt::arg("seed", m.seed()), fmt::arg("break_it", c.break_it), fmt::arg("mend_it", c.mend_it),
        fmt::arg("out", m.out.path()));
    RunResult r = m.run(script);
    ASSERT_EQ(r.status, 0) << r.err;

    // No request while the answer could not be kept; the current token, with the reason.
    const std::string first_err = expect_current_token_used(m.out);
    EXPECT_TRUE(first_err.ends_with("); using the current token\n")) << first_err;

    // Then the session lives on.
    expect_renewed_once(m);
  }
}

// Whether a small ext2 file system can be mounted from a loop device here: root, a free loop
// device and mkfs.ext2.
bool can_mount_loop() {
  return ::geteuid() == 0 &&
         test::run_program("sh", {"-c", "command -v mkfs.ext2 >/dev/null && losetup -f"}, {}).status == 0;
}

// A full home on a file system without fallocate (ext2): the room for the save is taken by
// writing it, so that no refresh is sent whose answer cannot be kept, and a sign-in fails before
// any traffic; once there is room again, the next run renews, none refused.
TEST(SessionSafety, FullHomeWithoutFallocateSendsNoRefreshThatCannotBeSaved) {
  if (!can_mount_loop()) GTEST_SKIP() << "needs root, a free loop device and mkfs.ext2 to mount a small ext2 home";
  MountedHome m;
  const std::string script = fmt::format(
      "set -u\n"
      "truncate -s 1M \"{out}/ext2.img\" && mkfs.ext2 -q -F -m 0 -b 1024 \"{out}/ext2.img\" || exit 89\n"
      "mount -o loop \"{out}/ext2.img\" \"$2\" || exit 90\n"
      "chmod 0700 \"$2\"; rm -rf \"$2/lost+found\"\n"
      "cp \"{seed}\" \"$2/credentials.json\"; chmod 0600 \"$2/credentials.json\"\n"
      "fallocate -l 4096 \"$2/probe\" 2>/dev/null && exit 91; rm -f \"$2/probe\"\n"
      "dd if=/dev/zero of=\"$2/fill\" bs=1024 2>/dev/null; true\n"
      "\"$1\" token > \"{out}/first.out\" 2> \"{out}/first.err\"; echo $? > \"{out}/first.status\"\n"
      "ls -a \"$2\" > \"{out}/first.ls\"\n"
      "\"$1\" login \"{gateway}\" --no-browser > \"{out}/login.out\" 2> \"{out}/login.err\"; "
      "echo $? > \"{out}/login.status\"\n"
      "rm -f \"$2/fill\"\n"
      "\"$1\" token > \"{out}/second.out\" 2> \"{out}/second.err\"; echo $? > \"{out}/second.status\"\n"
      "cp \"$2/credentials.json\" \"{out}/after.json\"\n"
      "ls -a \"$2\" > \"{out}/second.ls\"\n"
      "umount \"$2\"\n",
      fmt::arg("seed", m.seed()), fmt::arg("out", m.out.path()), fmt::arg("gateway", m.gw.origin()));
  RunResult r = m.run(script);
  ASSERT_EQ(r.status, 0) << r.err;

  // No refresh while its answer could not be kept: the current token, with the reason.
  const std::string first_err = expect_current_token_used(m.out);
  EXPECT_NE(first_err.find("No space left on device (os error 28)); using the current token\n"), std::string::npos)
      << first_err;
  // The sign-in fails on its check of the home, before it asks for a device code.
  EXPECT_NE(test::read_file(m.out / "login.status"), "0\n");
  EXPECT_NE(test::read_file(m.out / "login.err").find("No space left on device (os error 28)"), std::string::npos)
      << test::read_file(m.out / "login.err");
  for (const auto& request : m.gw.requests()) EXPECT_NE(request.path, "/device");

  // Then the session lives on.
  expect_renewed_once(m);
  EXPECT_EQ(m.tokens.refused(), 0);
  EXPECT_EQ(test::read_file(m.out / "second.ls").find(".credentials."), std::string::npos);
}

// A file-size limit (ulimit -f) below what the save may need is met like a full disk: no
// refresh is sent and the current token is used; a limit with room enough changes nothing.
TEST(SessionSafety, FileSizeLimitBelowTheSaveSendsNoRefreshAndTheNextRunRenews) {
  struct Case {
    const char* name;
    const char* limit;  // bytes
    bool renews;
  };
  const Case k_cases[] = {{"1 KiB, below the file itself", "1024", false}, {"1 MiB", "1048576", true}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    RotatingTokenEndpoint tokens(gw);
    TempDir home;
    // Another gateway's long session makes the file larger than the smaller limit.
    const uint64_t now = test::unix_now();
    test::seed_credentials(
        home,
        {{gw.origin(), test::session_ending_in("jwt-0", "rt-0", gw.url("/token"), 3600, 600)},
         {"http://127.0.0.2:1", {std::string(1500, 'x'), "other", "http://127.0.0.2:1/token", now, now + 86400}}},
        gw.origin());
    const std::string path = test::credentials_path(home);
    ASSERT_GT(std::filesystem::file_size(path), 1024u);

    RunResult limited = test::run_program(
        "prlimit", {fmt::format("--fsize={}", c.limit), "--", VELMORA_BINARY, "token"}, test::file_store_run(home));
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.out, c.renews ? "jwt-1\n" : "jwt-0\n");
    EXPECT_EQ(limited.err, c.renews ? ""
                                    : fmt::format("{}{}: File too large (os error 27)); using the current token\n",
                                                  k_warning_start, path));
    EXPECT_EQ(tokens.refreshes(), c.renews ? 1 : 0);
    EXPECT_EQ(test::dir_listing(test::velmora_home(home)), std::vector<std::string>{"credentials.json"});

    test::expect_next_token(home, tokens, "jwt-1", 1);
    EXPECT_FALSE(tokens.revoked());
    EXPECT_EQ(test::read_credentials(home)["sessions"][gw.origin()]["refresh_token"], "rt-1");
  }
}

// credentials.json that cannot be replaced (a file bind-mounted over it, so every rename onto it
// fails): a renewal's session stays in its temporary file, and later runs, which cannot take it
// into credentials.json either, never send the older refresh token the file still holds. They
// use the later session while it serves; once the file can be replaced, the next run takes it
// and renews with its refresh token.
TEST(SessionSafety, SessionThatCannotBeSavedIsNeverRenewedFromTheOlderOne) {
  if (!can_mount()) GTEST_SKIP() << "needs root to bind-mount a file in a private mount namespace";
  const int64_t now = static_cast<int64_t>(test::unix_now());
  struct Case {
    const char* name;
    int64_t expires_in;  // of the session left behind, as the second run finds it; 0: as renewed
    int second_status;
    bool warned;  // the second run says why it did not renew
  };
  const Case k_cases[] = {
      {"later session fresh", 0, 0, false},
      {"later session due", 300, 0, true},
      {"later session ended", -10, 1, true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    MountedHome m;
    // Issued after the stored session, so still the later one.
    const std::string age = c.expires_in == 0
                                ? ""
                                : fmt::format(R"(sed -i -E 's/"issued_at": [0-9]+/"issued_at": {}/; )"
                                              R"(s/"expires_at": [0-9]+/"expires_at": {}/' "$2"/.credentials.*.tmp)",
                                              now - 2000, now + c.expires_in);
    const std::string script = fmt::format(
        "set -u\n"
        "cp \"{seed}\" \"$2/credentials.json\"\n"
        "cp \"$2/credentials.json\" \"{out}/outer.json\"\n"
        "mount --bind \"{out}/outer.json\" \"$2/credentials.json\" || exit 90\n"
        "\"$1\" token > \"{out}/first.out\" 2> \"{out}/first.err\"\n"
        "{age}\n"
        "\"$1\" token > \"{out}/second.out\" 2> \"{out}/second.err\"; echo $? > \"{out}/second.status\"\n"
        "ls -a \"$2\" > \"{out}/second.ls\"\n"
        "umount \"$2/credentials.json\" || exit 91\n"
        "\"$1\" token > \"{out}/third.out\" 2> \"{out}/third.err\"; echo $? > \"{out}/third.status\"\n"
        "ls -a \"$2\" > \"{out}/third.ls\"\n"
        "cp \"$2/credentials.json\" \"{out}/after.json\"\n",
        fmt::arg("seed", m.seed()), fmt::arg("age", age), fmt::arg("out", m.out.path()));
    RunResult r = m.run(script);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string busy = fmt::format("{}/credentials.json: Device or resource busy (os error 16)", m.home());
    EXPECT_EQ(test::read_file(m.out / "first.out"), "jwt-1\n");
    EXPECT_EQ(test::read_file(m.out / "first.err"),
              fmt::format("velmora: could not save the renewed session ({}); using the new token\n", busy));

    // No refresh: the later session's token, with the save's failure once it is due.
    EXPECT_EQ(test::read_file(m.out / "second.status"), fmt::format("{}\n", c.second_status));
    EXPECT_EQ(test::read_file(m.out / "second.out"), c.second_status == 0 ? "jwt-1\n" : "");
    std::string second_err;
    if (c.warned)
      second_err = c.second_status == 0
                       ? fmt::format("velmora: could not renew the session ({}); using the current token\n", busy)
                       : fmt::format("velmora: could not renew the session for {}: {}\n", m.gw.origin(), busy);
    EXPECT_EQ(test::read_file(m.out / "second.err"), second_err);
    EXPECT_NE(test::read_file(m.out / "second.ls").find(".credentials."), std::string::npos)
        << "the later session's file was removed";

    // Then the later session is taken, and renewed with its own refresh token when due: one
    // refresh in all before, none refused.
    const bool renews = c.expires_in != 0;
    EXPECT_EQ(test::read_file(m.out / "third.status"), "0\n");
    EXPECT_EQ(test::read_file(m.out / "third.out"), renews ? "jwt-2\n" : "jwt-1\n");
    EXPECT_EQ(test::read_file(m.out / "third.err"), "");
    EXPECT_EQ(m.tokens.refreshes(), renews ? 2 : 1);
    EXPECT_FALSE(m.tokens.revoked());
    EXPECT_EQ(test::read_file(m.out / "third.ls").find(".credentials."), std::string::npos);
    Json after = Json::parse(test::read_file(m.out / "after.json"));
    EXPECT_EQ(after["sessions"][m.gw.origin()]["refresh_token"], renews ? "rt-2" : "rt-1");
  }
}

// A renewal slower than the old fixed lock wait: the waiters keep waiting for it instead of
// sending the same refresh token.
TEST(SessionSafety, SlowRenewalIsSentOnceAndEveryRunGetsItsToken) {
  FakeGateway gw;
  RotatingTokenEndpoint tokens(gw, 20s);
  TempDir home;
  seed_due(home, gw);
  auto options = test::file_store_run(home);
  options.timeout_seconds = 100;
  test::expect_every_run_printed(test::token_runs_at_once(8, options), "jwt-1\n");
  EXPECT_EQ(tokens.refreshes(), 1);
  EXPECT_FALSE(tokens.revoked());
}

// A lock file left behind by a run that died is taken over by exactly one of many waiters.
TEST(SessionSafety, StaleLockIsTakenOverForOneRefresh) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    FakeGateway gw;
    RotatingTokenEndpoint tokens(gw, 200ms);
    TempDir home;
    seed_due(home, gw);
    const std::string lock = test::velmora_home(home) + "/credentials.lock";
    test::write_file(lock, "");
    const auto old = std::filesystem::file_time_type::clock::now() - 61s;
    std::filesystem::last_write_time(lock, old);
    test::expect_every_run_printed(test::token_runs_at_once(32, test::file_store_run(home)), "jwt-1\n");
    EXPECT_EQ(tokens.refreshes(), 1);
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

// A sign-in of one gateway while another's session is renewed over and over: each sign-in is
// kept, and so is the other session.
TEST(SessionSafety, SignInDuringRenewalsIsNeverLost) {
  FakeGateway a;
  // Every answer is due at once again (no lifetime), so each run renews.
  RotatingTokenEndpoint tokens(a, 500ms, 0);
  FakeGateway b;
  TempDir home;
  seed_due(home, a);
  std::atomic<bool> stop{false};
  std::atomic<int> renewals{0};
  std::thread renewer([&] {
    while (!stop) {
      RunResult r = test::run_velmora({"token", "--gateway", a.origin()}, test::file_store_run(home));
      if (r.status == 0) ++renewals;
    }
  });
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    RunResult r = test::run_velmora({"login", b.origin(), "--no-browser"}, test::file_store_run(home));
    ASSERT_EQ(r.status, 0) << r.err;
    Json now = test::read_credentials(home);
    EXPECT_TRUE(now["sessions"].contains(b.origin()));
    EXPECT_EQ(now["current"], b.origin());
    // Signed out again, so that the next round's sign-in is a new session again.
    RunResult out = test::run_velmora({"logout", "--gateway", b.origin()}, test::file_store_run(home));
    ASSERT_EQ(out.status, 0) << out.err;
  }
  stop = true;
  renewer.join();
  EXPECT_GT(renewals.load(), 2);
  EXPECT_FALSE(tokens.revoked());
  Json last = test::read_credentials(home);
  EXPECT_TRUE(last["sessions"].contains(a.origin()));
  EXPECT_EQ(last["sessions"][a.origin()]["jwt"], tokens.latest_jwt());
}

// A save that fails after the gateway has rotated the tokens: the new access token is valid and
// is what the run prints, with a warning; the run does not fail.
TEST(SessionSafety, FailedSaveAfterRotationStillPrintsTheNewToken) {
  FakeGateway gw;
  TempDir home;
  seed_due(home, gw);
  const std::string path = test::credentials_path(home);
  gw.handle("/token", [&](const LoggedRequest&) {
    // Something takes the file's place while the answer is on its way.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/inside");
    return json_answer(Json{{"access_token", "jwt-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}});
  });
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "jwt-1\n");
  EXPECT_EQ(r.err, fmt::format("velmora: could not save the renewed session ({}: Is a directory (os error 21)); "
                               "using the new token\n",
                               path));
  EXPECT_EQ(r.err.find("rt-1"), std::string::npos);
}

// What a run left in the tool's home besides credentials.json and the settings: temporary
// files and the lock file.
std::vector<std::string> left_behind(const TempDir& home) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(test::velmora_home(home))) {
    const std::string name = e.path().filename();
    if (name.ends_with(".tmp") || name == "credentials.lock") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A renewing run killed outright (SIGKILL, the OOM killer) leaves its lock file and its prepared
// temporary file: the next due run takes the lock at once, renews, and clears both.
TEST(SessionSafety, KilledRenewalHoldsUpNoLaterRun) {
  FakeGateway gw;
  TempDir home;
  seed_due(home, gw);
  // The killed run's request is held until the run is gone, and never rotates anything.
  test::HeldRequests held(gw, "/token", json_answer(Json{{"error", "temporarily_unavailable"}}, 503));
  const std::string pid_file = home / "renewer.pid";
  std::thread renewer([&] {
    test::run_program("sh", {"-c", "echo $$ > \"$0\"; exec \"$1\" token", pid_file, VELMORA_BINARY},
                      test::file_store_run(home));
  });
  const bool arrived = held.wait_for_arrival(30s);
  const pid_t pid = arrived ? std::stoi(test::read_file(pid_file)) : 0;
  if (pid > 0) ::kill(pid, SIGKILL);
  renewer.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(left_behind(home), (std::vector<std::string>{fmt::format(".credentials.{}.tmp", pid), "credentials.lock"}));
  RotatingTokenEndpoint tokens(gw);
  held.release();

  const auto start = std::chrono::steady_clock::now();
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "jwt-1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tokens.refreshes(), 1);
  EXPECT_TRUE(left_behind(home).empty());
}

// An unheld lock file dated ahead of the clock (a clock step back, a restored backup) counts as
// stale: a due run renews at once rather than waiting it out on every run.
TEST(SessionSafety, LockFileDatedTomorrowHoldsUpNoRenewal) {
  FakeGateway gw;
  RotatingTokenEndpoint tokens(gw);
  TempDir home;
  seed_due(home, gw);
  const std::string lock = test::velmora_home(home) + "/credentials.lock";
  test::write_file(lock, "");
  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() + 24h);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "jwt-1\n");
  EXPECT_EQ(tokens.refreshes(), 1);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A fresh session is printed without a look at anything else: a leftover of an ended run, even
// one with a later session, waits for the next run that takes the lock.
TEST(SessionSafety, FreshTokenLeavesLeftoversAlone) {
  FakeGateway gw;
  TempDir home;
  test::seed_file_session(home, gw.origin(), test::session_ending_in("jwt-0", "rt-0", gw.url("/token"), 3600, 3000));
  const std::string leftover = test::velmora_home(home) + fmt::format("/.credentials.{}.tmp", test::ended_pid());
  const Json later = {
      {"current", gw.origin()},
      {"sessions",
       {{gw.origin(), test::file_slot(test::session_ending_in("jwt-1", "rt-1", gw.url("/token"), 3600, 3500))}}}};
  test::write_file(leftover, later.dump(2));
  RunResult r = test::run_velmora({"token"}, test::file_store_run(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "jwt-0\n");
  EXPECT_EQ(test::read_file(leftover), later.dump(2));
  EXPECT_FALSE(std::filesystem::exists(test::velmora_home(home) + "/credentials.lock"));
  EXPECT_TRUE(gw.requests().empty());
}

// A leftover that is not a whole renewal (cut short, or naming what it renewed with something
// other than a text) is named in the debug trace and passed over: the due run renews from the
// stored session, none refused, and no token of the leftover reaches the trace.
TEST(SessionSafety, MalformedLeftoverIsTracedAndIgnored) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& whole)> spoil;
    const char* traced;
  };
  const Case k_cases[] = {
      {"cut short", [](const std::string& whole) { return whole.substr(0, whole.size() - 40); },
       "is not a complete credentials text; it is ignored"},
      {"renewed_from not a text",
       [](const std::string& whole) {
         const std::string from = R"("renewed_from": "rt-0")";
         std::string spoiled = whole;
         spoiled.replace(spoiled.find(from), from.size(), R"("renewed_from": ["rt-0"])");
         return spoiled;
       },
       "does not say what it renewed; it is ignored"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    RotatingTokenEndpoint tokens(gw);
    TempDir home;
    seed_due(home, gw);
    const std::string whole = renewal_file_text(
        gw.origin(), {"jwt-secret-9", "rt-secret-9", gw.url("/token"), test::unix_now(), test::unix_now() + 3600},
        "rt-0", false);
    const std::string leftover = test::velmora_home(home) + fmt::format("/.credentials.{}.tmp", test::ended_pid());
    test::write_file(leftover, c.spoil(whole));
    RunResult r = test::run_velmora({"token"}, test::file_store_run(home, {{"VELMORA_LOG", "debug"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "jwt-1\n");
    EXPECT_NE(r.err.find(fmt::format(".credentials.{}", leftover.substr(leftover.rfind(".credentials.") + 13))),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.traced), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret-9"), std::string::npos) << r.err;
    EXPECT_EQ(tokens.refreshes(), 1);
    EXPECT_EQ(tokens.refused(), 0);
    EXPECT_FALSE(std::filesystem::exists(leftover));
  }
}

// The calls of `syscalls` (strace's list) that one due renewal makes, in order, each as strace
// shows it from its name on: "write(5, \"{\\n  \\\"sessions\"..., 312) = 312".
std::vector<std::string> traced_lines(const std::string& syscalls) {
  FakeGateway gw;
  RotatingTokenEndpoint tokens(gw, 0ms, 0);
  TempDir home;
  seed_due(home, gw);
  TempDir out;
  RunResult r =
      test::run_program("strace", {"-f", "-o", out / "calls", "-e", "trace=" + syscalls, VELMORA_BINARY, "token"},
                        test::under_strace(test::file_store_run(home)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tokens.refreshes(), 1);
  return test::strace_calls(out / "calls");
}

// The calls of `syscalls` (strace's list) that one due renewal makes, in order, by name.
std::vector<std::string> traced_calls(const std::string& syscalls) { return test::call_names(traced_lines(syscalls)); }

// A due session of generation 0 in a home of its own, against a gateway whose every session is
// due again at once, for a renewal made under a fault and the plain run after it.
struct FaultedRenewal {
  FakeGateway gw;
  RotatingTokenEndpoint tokens{gw, 0ms, 0};
  TempDir home;
  test::RunOptions options;  // of both runs; time enough for one under strace

  FaultedRenewal() {
    seed_due(home, gw);
    options = test::file_store_run(home);
    options.timeout_seconds = 30;
  }
  // The `token` run under strace that makes the fault `inject` (strace's inject= value) at the
  // system call `syscall`.
  RunResult token_with_fault(const std::string& syscall, const std::string& inject) const {
    return test::run_program("strace",
                             {"-f", "-o", "/dev/null", "-e", "trace=" + syscall, "-e", inject, VELMORA_BINARY, "token"},
                             test::under_strace(options));
  }
};

// A fault at every call after the answer of the kinds that write, truncate, flush, close, rename
// or remove files (EIO: the renewal's own write, the temporary file's writes, truncation,
// flush, close and rename, the directory's flush, the lock's removal, the token's output), and
// SIGKILL at every such call after the first write (the one that keeps the renewed session), in
// a due renewal against a gateway that rotates and refuses reuse, each session due again at
// once: the next plain run renews with the latest refresh token and leaves nothing behind. (A
// SIGKILL on entry to that first write loses the answer, as a reply lost on the way does.)
TEST(SessionSafety, EveryFaultAfterTheAnswerKeepsTheRotatedSession) {
  // The answer is read with recvfrom: the points are the calls after its last one.
  const auto calls = traced_calls("write,ftruncate,fsync,close,rename,unlink,recvfrom");
  const auto answer = std::find(calls.rbegin(), calls.rend(), "recvfrom");
  ASSERT_NE(answer, calls.rend());
  const size_t first_after = static_cast<size_t>(calls.rend() - answer);
  struct Point {
    std::string syscall;
    int n;
    bool kill;
  };
  std::vector<Point> points;
  std::map<std::string, int> count;
  bool kept = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const int n = ++count[calls[i]];
    if (i < first_after) continue;
    points.push_back({calls[i], n, false});
    if (kept) points.push_back({calls[i], n, true});
    kept = kept || calls[i] == "write";  // the first write keeps the renewed session
  }
  ASSERT_GE(count["fsync"], 1);
  ASSERT_GE(count["rename"], 1);

  int saves_failed = 0;
  int killed_after_answer = 0;
  for (const auto& p : points) {
    SCOPED_TRACE(fmt::format("{} #{} {}", p.syscall, p.n, p.kill ? "SIGKILL" : "EIO"));
    FaultedRenewal f;
    RunResult first = f.token_with_fault(
        p.syscall, fmt::format("inject={}:{}:when={}", p.syscall, p.kill ? "signal=SIGKILL" : "error=EIO", p.n));
    const int sent = f.tokens.refreshes();
    if (first.err.find("could not save the renewed session") != std::string::npos) ++saves_failed;
    if (p.kill && sent == 1 && first.status == 128 + SIGKILL) ++killed_after_answer;

    RunResult next = test::run_velmora({"token"}, f.options);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, f.tokens.latest_jwt() + "\n");
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(f.tokens.refreshes(), sent + 1);
    EXPECT_FALSE(f.tokens.revoked());
    EXPECT_TRUE(left_behind(f.home).empty());
  }
  // The sweep reached the save: a rename that failed, and runs killed with the answer in.
  EXPECT_GE(saves_failed, 1);
  EXPECT_GE(killed_after_answer, 3);
}

// SIGKILL at every write of a due renewal after the gateway's answer, in the file: the first
// of them is the one write that keeps the whole renewed session where the next run finds it
// (a kill on entry to it, before the system runs it, is a kill before anything is kept, as one
// just before it would be); at every later one, the next plain run renews with the latest
// refresh token, none refused, and leaves nothing behind.
TEST(SessionSafety, SigkillAtEveryWriteOfARenewalKeepsTheRotatedSession) {
  const auto calls = traced_lines("write,recvfrom");
  size_t answer = calls.size();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].starts_with("recvfrom(") && calls[i].find("\"HTTP/1.") != std::string::npos) answer = i;
  ASSERT_LT(answer, calls.size());
  std::vector<int> points;
  int n = 0;
  bool kept_first = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("write(")) continue;
    ++n;
    if (i < answer) continue;
    if (!kept_first) {
      // The renewal's own text: a credentials text holding its slot.
      EXPECT_NE(calls[i].find(R"("{\n  \"sessions\": {\n)"), std::string::npos) << calls[i];
      kept_first = true;
      continue;
    }
    points.push_back(n);
  }
  ASSERT_TRUE(kept_first);
  // The save's file and the token's line, at least.
  ASSERT_GE(points.size(), 2u);
  for (int p : points) {
    SCOPED_TRACE(fmt::format("SIGKILL at write #{}", p));
    FaultedRenewal f;
    RunResult first = f.token_with_fault("write", fmt::format("inject=write:signal=SIGKILL:when={}", p));
    EXPECT_EQ(first.status, 128 + SIGKILL) << first.err;
    EXPECT_EQ(f.tokens.refreshes(), 1);

    RunResult next = test::run_velmora({"token"}, f.options);
    // latest_jwt is read after the run: the token it renewed to.
    test::expect_next_token(next, f.tokens, f.tokens.latest_jwt(), 2);
    EXPECT_FALSE(f.tokens.revoked());
    EXPECT_TRUE(left_behind(f.home).empty());
    EXPECT_TRUE(is_saved_form(test::read_file(test::credentials_path(f.home))));
  }
}

std::vector<std::string> unreadable_copies(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("credentials.json.unreadable-")) names.push_back(e.path());
  return names;
}

// A sign-in over a file that cannot be read keeps that file's bytes under a name of their own;
// a person at a terminal is told where.
TEST(SessionSafety, SignInOverAnUnreadableFileKeepsItsBytes) {
  const std::string truncated = "{\n  \"current\": \"https://a.example\",\n  \"sessions\": {\n    \"https://a.exa";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "no terminal");
    FakeGateway gw;
    TempDir home;
    std::filesystem::create_directories(test::velmora_home(home));
    test::write_file(test::credentials_path(home), truncated);
    RunResult r;
    if (terminal) {
      // script(1) gives the run a pseudo-terminal for both streams.
      r = test::run_program(
          "script", {"-qfec", fmt::format("'{}' login '{}' --no-browser", VELMORA_BINARY, gw.origin()), "/dev/null"},
          test::file_store_run(home));
    } else {
      r = test::run_velmora({"login", gw.origin(), "--no-browser"}, test::file_store_run(home));
    }
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto copies = unreadable_copies(test::velmora_home(home));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), truncated);
    EXPECT_EQ(std::filesystem::status(copies[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(test::read_credentials(home)["sessions"].contains(gw.origin()));
    const std::string warning =
        fmt::format("velmora: {} could not be read; it is kept as {}", test::credentials_path(home), copies[0]);
    if (terminal)
      EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace velmora
