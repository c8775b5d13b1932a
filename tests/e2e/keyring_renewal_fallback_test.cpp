// A renewal of a session kept in the OS secure store, when the keyring daemon stops answering,
// dies or takes the bus with it while the renewed secret is written: the rotated session is
// kept in the file, and a later renewal (the daemon back) puts it back, with no refused
// refresh. Each test has a private bus and keyring of its own, since it stops or kills them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "lib/store/session.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/keyring.hpp"
#include "support/rotating_tokens.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/spawn.hpp"
#include "support/strace.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::RunResult;
using test::TempDir;

// The rotating token endpoint of the support, with `fault` made once, at the first refresh,
// before it is answered.
class RotatingTokens : public test::RotatingTokenEndpoint {
 public:
  RotatingTokens(FakeGateway& gw, std::function<void()> fault)
      : RotatingTokenEndpoint(gw,
                              Options{.on_refresh = [once = std::make_shared<std::function<void()>>(std::move(fault))] {
                                if (*once) std::exchange(*once, nullptr)();
                              }}) {}
};

test::RunOptions on_bus(const std::string& bus) {
  test::RunOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  options.timeout_seconds = 20;
  return options;
}

// The process id of the connection that owns `name` on the bus; -1 when none does.
pid_t owner_pid(const std::string& bus, const std::string& name) {
  RunResult r = test::run_program("dbus-send",
                                  {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name},
                                  on_bus(bus));
  auto at = r.out.find("uint32 ");
  if (r.status != 0 || at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(r.out.substr(at + 7)));
}

// Waits until `pid` is gone (it is not our child: its parent reaps it).
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A gnome-keyring-daemon of the test's own on `bus`, in its own directories, stopped when this
// goes away: the keyring back after the first one was killed.
class SecondKeyring {
 public:
  SecondKeyring(const std::string& bus) {
    test::RunOptions options = on_bus(bus);
    options.home = m_dir / "home";
    for (const char* d : {"home", "data", "runtime", "config", "cache"}) ::mkdir((m_dir / d).c_str(), 0700);
    options.env["XDG_DATA_HOME"] = m_dir / "data";
    options.env["XDG_RUNTIME_DIR"] = m_dir / "runtime";
    options.env["XDG_CONFIG_HOME"] = m_dir / "config";
    options.env["XDG_CACHE_HOME"] = m_dir / "cache";
    RunResult r = test::run_program(
        "sh",
        {"-c", "printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >\"$1\" 2>&1 & echo $!",
         "sh", m_dir / "keyring.log"},
        options);
    if (r.status == 0 && !r.out.empty()) m_pid = static_cast<pid_t>(std::stol(r.out));
    for (int i = 0; i < 300 && owner_pid(bus, "org.freedesktop.secrets") <= 0; ++i) std::this_thread::sleep_for(20ms);
  }
  ~SecondKeyring() {
    if (m_pid > 0) ::kill(m_pid, SIGTERM);
  }
  bool serves(const std::string& bus) const { return m_pid > 0 && owner_pid(bus, "org.freedesktop.secrets") == m_pid; }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
};

// A private bus and keyring, a gateway, and one keyring session that is due ("jwt-0", "rt-0").
struct KeyringHome {
  test::PrivateKeyring keyring;
  FakeGateway gw;
  TempDir dir;
  std::string home = dir / "velmora";
  std::string service = test::keyring_service(home);
  std::string path = home + "/credentials.json";

  ::testing::AssertionResult seed() {
    if (keyring.address().empty())
      return ::testing::AssertionFailure() << "no private bus and keyring (scripts/with-keyring says why above)";
    test::write_credentials(home, test::credentials_text(gw.origin(), Json{{gw.origin(), test::slot_in_keyring()}}));
    if (!store_secret(0)) return ::testing::AssertionFailure() << "secret-tool could not store the seeded session";
    return ::testing::AssertionSuccess();
  }
  // The keyring item of generation `n`, due: ten minutes left of an hour.
  bool store_secret(int n) {
    const uint64_t now = test::unix_now();
    const std::string secret = write_compact(test::session_record(fmt::format("jwt-{}", n), fmt::format("rt-{}", n),
                                                                  gw.url("/token"), now - 3000, now + 600));
    RunResult r = test::secret_tool(
        keyring.address(), {"store", "--label=velmora test", "service", service, "username", gw.origin()}, secret);
    return r.status == 0;
  }
  test::RunOptions options() const {
    return test::run_options(
        dir.path(),
        {{"VELMORA_HOME", home}, {"VELMORA_STORAGE", "keyring"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  }
  RunResult token() { return test::run_velmora({"token"}, options()); }
  // A `token` run under strace with `strace_args` (the tracing and the fault).
  RunResult token_under_strace(const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {"-f", "-o", "/dev/null"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.insert(args.end(), {VELMORA_BINARY, "token"});
    test::RunOptions o = test::under_strace(options());
    o.timeout_seconds = 30;
    return test::run_program("strace", args, o);
  }
  Json slot() const { return Json::parse(test::read_file(path), nullptr, false)["sessions"][gw.origin()]; }
  // Makes the session kept in the file due again.
  void make_file_session_due() {
    Json file = Json::parse(test::read_file(path));
    const uint64_t now = test::unix_now();
    file["sessions"][gw.origin()]["issued_at"] = now - 3000;
    file["sessions"][gw.origin()]["expires_at"] = now + 600;
    test::write_file(path, file.dump(2));
  }
  std::optional<Session> in_keyring() const {
    RunResult r = test::secret_tool(keyring.address(), {"lookup", "service", service, "username", gw.origin()});
    if (r.status != 0) return std::nullopt;
    auto s = session_from_json(r.out);
    return s ? std::optional(*s) : std::nullopt;
  }
  std::string warning_start() const { return "velmora: the OS secure store could not take the renewed session ("; }
  std::string warning_end() const {
    return "); it is kept in " + path + ", readable only by you, until a later renewal puts it back\n";
  }
};

// The file slot that keeps generation `n` until the secure store takes it back.
void expect_pending_in_file(const Json& slot, int n) {
  EXPECT_EQ(slot.value("storage", ""), "file") << slot.dump();
  EXPECT_EQ(slot.value("jwt", ""), fmt::format("jwt-{}", n));
  EXPECT_EQ(slot.value("refresh_token", ""), fmt::format("rt-{}", n));
  EXPECT_EQ(slot.value("keyring_pending", false), true) << slot.dump();
}

void expect_one_warning(const KeyringHome& s, const RunResult& r) {
  EXPECT_TRUE(r.err.starts_with(s.warning_start())) << r.err;
  EXPECT_TRUE(r.err.ends_with(s.warning_end())) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A run that renewed to generation `n` while the secure store could not take it: the token
// printed, the one warning, the session kept in the file until the store takes it back.
void expect_kept_in_file(const KeyringHome& s, const RunResult& r, int n) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("jwt-{}\n", n));
  expect_one_warning(s, r);
  expect_pending_in_file(s.slot(), n);
}

// The daemon back: the next due run renews from the file and puts the session back.
void expect_back_in_keyring(KeyringHome& s, RotatingTokens& tokens, int n) {
  s.make_file_session_due();
  RunResult back = s.token();
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, fmt::format("jwt-{}\n", n));
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(s.slot(), test::slot_in_keyring());
  auto stored = s.in_keyring();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->refresh_token, fmt::format("rt-{}", n));
  EXPECT_EQ(tokens.refreshes(), n);
  EXPECT_EQ(tokens.refused(), 0);
}

TEST(KeyringRenewalFallback, DaemonStoppedWhileTheRenewedSecretIsWritten) {
  KeyringHome s;
  ASSERT_TRUE(s.seed());
  const pid_t daemon = owner_pid(s.keyring.address(), "org.freedesktop.secrets");
  ASSERT_GT(daemon, 0);
  std::atomic<bool> stopped{false};
  RotatingTokens tokens(s.gw, [&] { stopped = ::kill(daemon, SIGSTOP) == 0; });
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};

  RunResult first = s.token();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "jwt-1\n");
  EXPECT_EQ(first.err, s.warning_start() + "Platform failure: the Secret Service did not answer within 5 seconds" +
                           s.warning_end());
  expect_pending_in_file(s.slot(), 1);

  // Not due: the session comes from the file, with no request, no lock and no write.
  const std::string before = test::read_file(s.path);
  RunResult fresh = s.token();
  EXPECT_EQ(fresh.out, "jwt-1\n");
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(test::read_file(s.path), before);
  EXPECT_FALSE(std::filesystem::exists(s.home + "/credentials.lock"));
  EXPECT_EQ(tokens.refreshes(), 1);

  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  expect_back_in_keyring(s, tokens, 2);
}

// The keyring daemon, or the bus it serves on, killed (SIGKILL) while the renewed secret is
// written: the run does not end, and while the store is away each due renewal keeps
// its session in the file; a daemon started again takes it back, none refused.
TEST(KeyringRenewalFallback, KilledWhileTheRenewedSecretIsWrittenDoesNotEndTheRun) {
  struct Case {
    const char* name;
    const char* owner;           // the bus name whose owner is killed
    const char* second_failure;  // what the second run says of the store; "" when its text may vary
    bool started_again;          // a daemon serves again after the second run
  };
  const Case k_cases[] = {
      {"daemon killed and started again", "org.freedesktop.secrets", "", true},
      {"bus gone", "org.freedesktop.DBus", "Platform failure: no secret service provider or dbus session found", false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    KeyringHome s;
    ASSERT_TRUE(s.seed());
    const pid_t owner = owner_pid(s.keyring.address(), c.owner);
    ASSERT_GT(owner, 0);
    std::atomic<bool> killed{false};
    RotatingTokens tokens(s.gw, [&] { killed = ::kill(owner, SIGKILL) == 0 && gone(owner); });

    RunResult first = s.token();
    ASSERT_TRUE(killed);
    expect_kept_in_file(s, first, 1);

    // Still no keyring: the next renewal keeps its session in the file too.
    s.make_file_session_due();
    RunResult second = s.token();
    expect_kept_in_file(s, second, 2);
    if (*c.second_failure) {
      EXPECT_EQ(second.err, s.warning_start() + c.second_failure + s.warning_end());
    }
    EXPECT_EQ(tokens.refreshes(), 2);
    EXPECT_EQ(tokens.refused(), 0);

    if (c.started_again) {
      SecondKeyring again(s.keyring.address());
      ASSERT_TRUE(again.serves(s.keyring.address()));
      expect_back_in_keyring(s, tokens, 3);
    }
  }
}

// The number (counted from 1, as strace's when= counts) of each call to `name` after the last
// read of the gateway's answer (a recvfrom that starts with the status line).
std::vector<int> after_the_answer(const std::vector<std::string>& calls, const std::string& name) {
  size_t answer = calls.size();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].starts_with("recvfrom(") && calls[i].find("\"HTTP/1.") != std::string::npos) answer = i;
  std::vector<int> points;
  int n = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with(name + "(")) continue;
    ++n;
    if (answer < calls.size() && i > answer) points.push_back(n);
  }
  return points;
}

// A run killed (SIGKILL) at any message it sends on the bus after the gateway's answer, that is
// while the rotated session goes to the secure store or after: the answer was kept on disk
// first, so the next plain run renews with the latest refresh token, none refused.
TEST(KeyringRenewalSafety, SigkillAtEveryBusSendAfterTheAnswerKeepsTheRotatedSession) {
  std::vector<int> points;
  {
    KeyringHome s;
    ASSERT_TRUE(s.seed());
    test::RotatingTokenEndpoint tokens(s.gw, 0ms, 0);
    TempDir out;
    RunResult traced = s.token_under_strace({"-o", out / "calls", "-e", "trace=sendmsg,recvfrom"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    ASSERT_EQ(tokens.refreshes(), 1);
    points = after_the_answer(test::strace_calls(out / "calls"), "sendmsg");
  }
  // The secret's write at least: the search for the item, and the write itself.
  ASSERT_GE(points.size(), 2u);
  size_t killed = 0;
  for (int n : points) {
    SCOPED_TRACE(fmt::format("SIGKILL at sendmsg #{}", n));
    KeyringHome s;
    ASSERT_TRUE(s.seed());
    test::RotatingTokenEndpoint tokens(s.gw, 0ms, 0);
    RunResult first =
        s.token_under_strace({"-e", "trace=sendmsg", "-e", fmt::format("inject=sendmsg:signal=SIGKILL:when={}", n)});
    // The last messages (the connection's farewell) are not sent on every run.
    if (first.status == 0)
      EXPECT_EQ(first.out, "jwt-1\n");
    else
      EXPECT_EQ(first.status, 128 + SIGKILL) << first.err;
    killed += first.status == 128 + SIGKILL;
    EXPECT_EQ(tokens.refreshes(), 1);

    RunResult next = s.token();
    // latest_jwt is read after the run: the token it renewed to.
    test::expect_next_token(next, tokens, tokens.latest_jwt(), 2);
    EXPECT_FALSE(tokens.revoked());
    // The session is back in the secure store, and nothing of the killed run is left.
    EXPECT_EQ(s.slot(), test::slot_in_keyring());
    auto stored = s.in_keyring();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->jwt, tokens.latest_jwt());
    for (const auto& e : std::filesystem::directory_iterator(s.home))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  EXPECT_GE(killed + 1, points.size());
}

// After the first renewal, the next two plain runs renew in turn to generations 2 and 3 with
// nothing said, none refused, and the session is in the secure store again.
void expect_renewals_up_to_generation_3(KeyringHome& s, const test::RotatingTokenEndpoint& tokens) {
  for (int generation : {2, 3}) {
    SCOPED_TRACE(generation);
    RunResult next = s.token();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, fmt::format("jwt-{}\n", generation));
    EXPECT_EQ(next.err, "");
  }
  EXPECT_EQ(tokens.refreshes(), 3);
  EXPECT_EQ(tokens.refused(), 0);
  EXPECT_FALSE(tokens.revoked());
  EXPECT_EQ(s.slot(), test::slot_in_keyring());
}

// A session waiting in the file for the secure store (keyring_pending), the store back: the
// next renewal writes the store, then its save fails at the rename (EIO) or the run is killed
// there. The file still holds the pending slot with the refresh token just used; the renewal
// kept before the save is taken instead, and no refresh is refused afterwards.
TEST(KeyringRenewalSafety, PendingSlotRenewedIntoTheStoreThenTheRenameFails) {
  for (const char* fault : {"error=EIO", "signal=SIGKILL"}) {
    SCOPED_TRACE(fault);
    KeyringHome s;
    ASSERT_TRUE(s.seed());
    test::RotatingTokenEndpoint tokens(s.gw, 0ms, 0);
    // Generation 0 waits in the file; the store holds an older session.
    const uint64_t now = test::unix_now();
    Json pending = test::slot_in_file(test::session_record("jwt-0", "rt-0", s.gw.url("/token"), now - 3000, now + 600));
    pending["keyring_pending"] = true;
    test::write_credentials(s.home, test::credentials_text(s.gw.origin(), Json{{s.gw.origin(), pending}}));

    RunResult first = s.token_under_strace({"-e", "trace=rename", "-e", fmt::format("inject=rename:{}:when=1", fault)});
    EXPECT_EQ(tokens.refreshes(), 1);
    if (std::string(fault) == "error=EIO") {
      EXPECT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(first.out, "jwt-1\n");
      EXPECT_NE(first.err.find("could not save the renewed session"), std::string::npos) << first.err;
    } else {
      EXPECT_EQ(first.status, 128 + SIGKILL) << first.err;
    }
    // The store took generation 1; the file still names generation 0.
    auto in_store = s.in_keyring();
    ASSERT_TRUE(in_store.has_value());
    EXPECT_EQ(in_store->refresh_token, "rt-1");
    EXPECT_EQ(s.slot().value("refresh_token", ""), "rt-0");

    expect_renewals_up_to_generation_3(s, tokens);
  }
}

// The keyring daemon dies while the renewed secret is written and the file's save fails at its
// rename (EIO): the only copy of the rotated session is what the renewal kept first. While the
// store is away nothing is sent; once it is back with what it held, the next run takes that
// copy and renews from it, none refused.
TEST(KeyringRenewalSafety, DaemonKilledDuringTheRenewalAndTheRenameFails) {
  KeyringHome s;
  ASSERT_TRUE(s.seed());
  const pid_t daemon = owner_pid(s.keyring.address(), "org.freedesktop.secrets");
  ASSERT_GT(daemon, 0);
  std::atomic<bool> killed{false};
  test::RotatingTokenEndpoint tokens(s.gw, test::RotatingTokenEndpoint::Options{
                                               .expires_in = 0, .on_refresh = [&, once = std::make_shared<bool>(true)] {
                                                 if (std::exchange(*once, false))
                                                   killed = ::kill(daemon, SIGKILL) == 0 && gone(daemon);
                                               }});

  RunResult first = s.token_under_strace({"-e", "trace=rename", "-e", "inject=rename:error=EIO:when=1"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "jwt-1\n");
  EXPECT_NE(first.err.find("could not save the renewed session"), std::string::npos) << first.err;
  EXPECT_EQ(s.slot(), test::slot_in_keyring());

  // No store: the session cannot be read, and nothing is sent.
  RunResult away = s.token();
  EXPECT_NE(away.status, 0);
  EXPECT_EQ(tokens.refreshes(), 1);

  // The store back with what it held (generation 0).
  SecondKeyring again(s.keyring.address());
  ASSERT_TRUE(again.serves(s.keyring.address()));
  ASSERT_TRUE(s.store_secret(0));
  expect_renewals_up_to_generation_3(s, tokens);
  auto stored = s.in_keyring();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->refresh_token, "rt-3");
}

}  // namespace
}  // namespace velmora
