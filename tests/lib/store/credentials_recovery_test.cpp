// What a run that ended early leaves behind: a lock file that names it, a temporary file that
// holds a renewal it could not save. The next run that takes the lock neither waits for the one
// nor loses the other.

#include "lib/store/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "lib/os/fs.hpp"
#include "lib/store/credentials_lock.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/saved_form.hpp"
#include "support/lock_holder.hpp"
#include "support/runner.hpp"
#include "support/spawn.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using test::boot_id;
using test::holder_line;
using test::set_mtime;

// The real stale limit, and a give-up time short enough that a wait shows at once.
constexpr LockTimings k_quick{milliseconds(60'000), milliseconds(300), milliseconds(20)};

// A fresh lock file with a free advisory lock: taken at once exactly when it names a holder
// that is gone; otherwise judged by its time (here: new, so waited for).
TEST(CredentialsRecoveryLockHolder, OneThatIsGoneIsTakenOverAtOnce) {
  ASSERT_FALSE(boot_id().empty()) << "this machine names no boot id";
  const pid_t ended = test::ended_pid();
  const std::string boot = boot_id();
  struct Case {
    const char* name;
    std::string content;
    bool taken;
  };
  const Case k_cases[] = {
      {"ended process, this boot", fmt::format("{} {}\n", ended, boot), true},
      {"ended process, no boot id", fmt::format("{}\n", ended), true},
      {"live process, an earlier boot", fmt::format("{} 00000000-0000-4000-8000-000000000000\n", ::getppid()), true},
      {"live process, this boot", fmt::format("{} {}\n", ::getppid(), boot), false},
      {"live process, no boot id", fmt::format("{}\n", ::getppid()), false},
      {"live process id, this boot, another process id namespace", fmt::format("{} {} pid:[1]\n", ::getppid(), boot),
       true},
      {"live process, this boot, this process id namespace named",
       fmt::format("{} {} {}\n", ::getppid(), boot, std::filesystem::read_symlink("/proc/self/ns/pid").string()),
       false},
      {"empty, as a run that takes no advisory lock leaves it", "", false},
      {"other text", "left by someone\n", false},
      {"ended process, line cut short", fmt::format("{} {}", ended, boot), false},
      {"not a process id", fmt::format("-{} {}\n", ended, boot), false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string lock_path = dir / "credentials.lock";
    test::write_file(lock_path, c.content);
    auto lock = lock_credentials(dir.path(), k_quick);
    EXPECT_EQ(lock.has_value(), c.taken);
    if (c.taken)
      EXPECT_EQ(test::read_file(lock_path), holder_line());
    else
      EXPECT_EQ(test::read_file(lock_path), c.content);
  }
}

// A holder that is alive keeps the lock however its file reads.
TEST(CredentialsRecoveryLockHolder, LiveHolderNamingAnEndedProcessIsWaitedFor) {
  test::TempDir dir;
  const std::string lock_path = dir / "credentials.lock";
  auto held = lock_credentials(dir.path(), k_quick);
  ASSERT_TRUE(held);
  const std::string forged = fmt::format("{} 00000000-0000-4000-8000-000000000000\n", test::ended_pid());
  test::write_file(lock_path, forged);
  set_mtime(lock_path, 86400);
  EXPECT_FALSE(lock_credentials(dir.path(), k_quick));
  EXPECT_EQ(test::read_file(lock_path), forged);
}

Session session_of(const std::string& generation, uint64_t issued_at, uint64_t lifetime = 3600) {
  return Session{"jwt-" + generation, "rt-" + generation, "https://a.example/token", issued_at, issued_at + lifetime};
}

Credentials file_of(const std::string& home, const std::vector<std::pair<std::string, Session>>& sessions) {
  Credentials c;
  c.path = join_path(home, "credentials.json");
  for (const auto& [gateway, session] : sessions) c.sessions[gateway] = Slot{SlotKind::file, session};
  if (!sessions.empty()) c.current = sessions.front().first;
  return c;
}

// The sessions now stored, gateway -> jwt.
std::map<std::string, std::string> stored_jwts(const std::string& home) {
  auto credentials = open_credentials(home);
  EXPECT_TRUE(credentials) << test::error_of(credentials);
  std::map<std::string, std::string> jwts;
  if (!credentials) return jwts;
  for (const auto& [gateway, slot] : credentials->sessions)
    jwts[gateway] = slot.session ? slot.session->jwt : "keyring";
  return jwts;
}

std::string leftover_name(pid_t pid) { return fmt::format(".credentials.{}.tmp", pid); }

// What a renewal keeps before its save: `session`, renewed from the session whose refresh token
// was `from`.
std::string renewal_of(const std::string& gateway, const Session& session, const std::string& from) {
  return renewal_file_text(gateway, session, from, false);
}

// A leftover is taken only where it renews the stored session (by its refresh token, one step
// after another across files), never because its times are later: a renewal of an older session,
// one dated ahead by a clock stepped back, a complete file that says nothing of what it renewed,
// or one for a gateway with no slot changes nothing.
TEST(CredentialsRecoveryLeftovers, RenewalsOfTheStoredSessionsAreTakenSlotBySlot) {
  test::TempDir dir;
  const std::string home = dir.path();
  const std::string a = "https://a.example", b = "https://b.example", c = "https://c.example", d = "https://d.example",
                    e = "https://e.example", f = "https://f.example", g = "https://g.example";
  // The gateway keeps the refresh token: the renewal is told apart by its later end.
  Session g_kept = session_of("g1", 1000);
  Session g_later = g_kept;
  g_later.jwt = "jwt-g2";
  g_later.expires_at += 600;
  Session g_earlier = g_kept;
  g_earlier.jwt = "jwt-g0";
  g_earlier.expires_at -= 600;
  ASSERT_TRUE(save_credentials(file_of(home, {{a, session_of("a1", 1000)},
                                              {b, session_of("b2", 2000)},
                                              {c, session_of("c1", 1000)},
                                              {e, session_of("e2", 2000)},
                                              {f, session_of("f1", 1000)},
                                              {g, g_kept}})));
  struct Left {
    std::string text;
  };
  const Left k_left[] = {
      {renewal_of(a, session_of("a2", 1500), "rt-a1")},                       // taken
      {renewal_of(b, session_of("b1", 1000), "rt-b0")},                       // renews an older one
      {renewal_of(c, session_of("c3", 1100), "rt-c2")},                       // the second step, first
      {renewal_of(c, session_of("c2", 1050), "rt-c1")},                       // the first step
      {renewal_of(d, session_of("d1", 3000), "rt-d0")},                       // no slot
      {renewal_of(e, session_of("e9", 9000), "rt-e0")},                       // later times, older session
      {credentials_file_text(file_of(home, {{f, session_of("f2", 9000)}}))},  // says nothing
      {renewal_of(g, g_earlier, "rt-g1")},
      {renewal_of(g, g_later, "rt-g1")},
  };
  for (const auto& l : k_left) test::write_file(dir / leftover_name(test::ended_pid()), l.text);
  {
    auto lock = lock_credentials(home, k_quick);
    ASSERT_TRUE(lock);
    const std::map<std::string, std::string> want = {{a, "jwt-a2"}, {b, "jwt-b2"}, {c, "jwt-c3"},
                                                     {e, "jwt-e2"}, {f, "jwt-f1"}, {g, "jwt-g2"}};
    EXPECT_EQ(stored_jwts(home), want);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"credentials.json"});
  // The saved form is the writer's own, as after any save, without the renewal's record.
  const std::string saved = test::read_file(dir / "credentials.json");
  EXPECT_TRUE(is_saved_form(saved));
  EXPECT_EQ(saved.find("renewed_from"), std::string::npos);
}

// A renewal kept as it is written before its save: one slot, the record of what it renewed,
// and read by a reader that does not know the record as a plain file slot.
TEST(CredentialsRecoveryLeftovers, RenewalTextIsACredentialsTextWithOneFileSlot) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "for the secure store" : "for the file");
    const std::string text = renewal_file_text("https://a.example", session_of("a2", 1500), "rt-a1", pending);
    auto content = read_credentials_text(text);
    ASSERT_TRUE(content) << test::error_of(content);
    EXPECT_FALSE(content->current);
    ASSERT_EQ(content->sessions.size(), 1u);
    const Slot& slot = content->sessions.at("https://a.example");
    EXPECT_EQ(slot.kind, SlotKind::file);
    EXPECT_EQ(slot.session, session_of("a2", 1500));
    EXPECT_EQ(slot.keyring_pending, pending);
    Json parsed = Json::parse(text);
    EXPECT_EQ(parsed["sessions"]["https://a.example"]["renewed_from"], "rt-a1");
  }
}

// A leftover that is not what a run of ours writes is passed over: no crash, the stored session
// stays, and the files of ended runs go. A renewal followed by the zeros of a reserve written
// out (a run killed between its write and the cut) is whole and taken.
TEST(CredentialsRecoveryLeftovers, MalformedLeftoversAreIgnored) {
  const std::string a = "https://a.example";
  const std::string good = renewal_of(a, session_of("a2", 1500), "rt-a1");
  struct Case {
    const char* name;
    std::string content;
    bool taken;
  };
  const Case k_cases[] = {
      {"renewed_from not a string",
       [&] {
         Json j = Json::parse(good);
         j["sessions"][a]["renewed_from"] = 7;
         return j.dump(2);
       }(),
       false},
      {"renewed_from null",
       [&] {
         Json j = Json::parse(good);
         j["sessions"][a]["renewed_from"] = nullptr;
         return j.dump(2);
       }(),
       false},
      {"keyring slot with renewed_from",
       R"({"sessions": {"https://a.example": {"storage": "keyring", "renewed_from": "rt-a1"}}})", false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"sessions not a map", R"({"sessions": ["rt-a1"]})", false},
      {"not JSON", std::string("\xff\xfe{garbage"), false},
      {"deeply nested", std::string(10000, '['), false},
      {"only zeros", std::string(4096, '\0'), false},
      {"zeros inside", good.substr(0, 20) + std::string(8, '\0') + good.substr(20), false},
      {"zeros after a whole renewal", good + std::string(65536, '\0'), true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string home = dir.path();
    ASSERT_TRUE(save_credentials(file_of(home, {{a, session_of("a1", 1000)}})));
    const std::string leftover = dir / leftover_name(test::ended_pid());
    test::write_file(leftover, c.content);
    {
      auto lock = lock_credentials(home, k_quick);
      ASSERT_TRUE(lock);
    }
    EXPECT_EQ(stored_jwts(home).at(a), c.taken ? "jwt-a2" : "jwt-a1");
    EXPECT_FALSE(std::filesystem::exists(leftover));
  }
}

// Which leftovers go once their content is taken: those of ended runs, of both kinds; what a
// live run may still be writing, or what is not ours, stays.
TEST(CredentialsRecoveryLeftovers, OnlyTemporaryFilesOfEndedRunsAreRemoved) {
  test::TempDir dir;
  const std::string home = dir.path();
  const Credentials stored = file_of(home, {{"https://a.example", session_of("a1", 1000)}});
  ASSERT_TRUE(save_credentials(stored));
  const std::string later = renewal_of("https://a.example", session_of("a2", 2000), "rt-a1");
  const pid_t ended = test::ended_pid();
  const pid_t live = ::getppid();
  struct Case {
    std::string name;
    std::string content;
    bool removed;
  };
  const Case k_cases[] = {
      {leftover_name(ended), "", true},
      {fmt::format(".credentials.{}.0123456789abcdef.tmp", ended), later.substr(0, later.size() - 1), true},
      {fmt::format(".settings.{}.tmp", ended), "{}\n", true},
      {fmt::format(".settings.{}.0123456789abcdef.tmp", ended), "{}\n", true},
      {leftover_name(live), later, false},
      {fmt::format(".settings.{}.tmp", live), "{}\n", false},
      {fmt::format(".credentials.{}x.tmp", ended), "", false},
      {fmt::format(".credentials.{}.12.tmp", ended), "", false},
      {fmt::format("credentials.{}.tmp", ended), "", false},
      {".credentials..tmp", "", false},
  };
  for (const auto& c : k_cases) test::write_file(dir / c.name, c.content);
  std::filesystem::create_symlink(dir / "credentials.json", dir / fmt::format(".credentials.{}.tmp", ended + 1));
  {
    auto lock = lock_credentials(home, k_quick);
    ASSERT_TRUE(lock);
  }
  for (const auto& c : k_cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / fmt::format(".credentials.{}.tmp", ended + 1)));
  // The live run's complete file was read as well: its later session is kept.
  EXPECT_EQ(stored_jwts(home), (std::map<std::string, std::string>{{"https://a.example", "jwt-a2"}}));
}

// Two renewals within one second: the same times, other tokens. Which renews which decides,
// not the order in which their files were written.
TEST(CredentialsRecoveryLeftovers, SameTimesGoByWhatTheyRenewed) {
  for (long leftover_age : {-10L, 10L}) {
    SCOPED_TRACE(leftover_age);
    test::TempDir dir;
    const std::string home = dir.path();
    ASSERT_TRUE(save_credentials(file_of(home, {{"https://a.example", session_of("a1", 1000)}})));
    const std::string first = dir / leftover_name(test::ended_pid());
    test::write_file(first, renewal_of("https://a.example", session_of("a2", 1000), "rt-a1"));
    const std::string second = dir / leftover_name(test::ended_pid());
    test::write_file(second, renewal_of("https://a.example", session_of("a3", 1000), "rt-a2"));
    set_mtime(second, leftover_age);
    {
      auto lock = lock_credentials(home, k_quick);
      ASSERT_TRUE(lock);
    }
    EXPECT_EQ(stored_jwts(home).at("https://a.example"), "jwt-a3");
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
  }
}

// Nothing is taken, and nothing removed, while credentials.json cannot be read whole.
TEST(CredentialsRecoveryLeftovers, KeptWhileTheStoredFileIsUnreadable) {
  test::TempDir dir;
  const std::string home = dir.path();
  test::write_file(dir / "credentials.json", "{\"sessions\": ");
  const std::string leftover = dir / leftover_name(test::ended_pid());
  const std::string later = renewal_of("https://a.example", session_of("a2", 2000), "rt-a1");
  test::write_file(leftover, later);
  {
    auto lock = lock_credentials(home, k_quick);
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(test::read_file(dir / "credentials.json"), "{\"sessions\": ");
  EXPECT_EQ(test::read_file(leftover), later);
}

// A failed rename keeps the whole new content in the temporary file when asked to, and only then.
TEST(CredentialsRecoveryPendingFile, RenameFailureKeepsTheWholeFileOnlyWhenAsked) {
  for (OnFailure on_failure : {OnFailure::keep, OnFailure::discard}) {
    const bool keep = on_failure == OnFailure::keep;
    SCOPED_TRACE(keep ? "keep" : "discard");
    test::TempDir dir;
    const std::string target = dir / "credentials.json";
    std::filesystem::create_directories(target + "/inside");  // a rename over it fails
    auto created = PendingFile::create(target, "credentials", 0600, Private::yes, 65536, target);
    ASSERT_TRUE(created) << test::error_of(created);
    std::optional<PendingFile> file(std::move(*created));
    const std::string tmp = dir / leftover_name(::getpid());
    ASSERT_TRUE(std::filesystem::exists(tmp));
    auto committed = file->commit("{\"sessions\": {}}", Durable::yes, on_failure);
    EXPECT_EQ(test::error_of(committed), target + ": Is a directory (os error 21)");
    file.reset();
    EXPECT_EQ(std::filesystem::exists(tmp), keep);
    if (keep) {
      EXPECT_EQ(test::read_file(tmp), "{\"sessions\": {}}");
      EXPECT_EQ(std::filesystem::status(tmp).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
}

// A renewal's prepared save keeps what it could not put in place; a plain save does not.
TEST(CredentialsRecoveryPendingFile, PreparedSaveKeepsAndPlainSaveDiscards) {
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    test::TempDir dir;
    const Credentials credentials = file_of(dir.path(), {{"https://a.example", session_of("a2", 2000)}});
    std::filesystem::create_directories(credentials.path + "/inside");
    Result<void> saved;
    if (prepared) {
      auto save = prepare_save(credentials);
      ASSERT_TRUE(save) << test::error_of(save);
      saved = save_credentials(credentials, std::move(*save));
    } else {
      saved = save_credentials(credentials);
    }
    EXPECT_EQ(test::error_of(saved), credentials.path + ": Is a directory (os error 21)");
    const std::string tmp = dir / leftover_name(::getpid());
    EXPECT_EQ(std::filesystem::exists(tmp), prepared);
    if (prepared) {
      EXPECT_EQ(test::read_file(tmp), credentials_file_text(credentials));
    }
  }
}

}  // namespace
}  // namespace velmora
