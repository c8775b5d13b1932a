/*
 * Runs the `velmora logout` command on credentials prepared beforehand and compares its messages,
 * its exit status and the saved record. The fixture gives each test its own home, file storage and
 * helpers to write and read the credentials file. Most expected records are built from the same
 * session values that were seeded, so untouched entries must survive exactly. Where nothing may be
 * written, the file is first made to look older and its stamp is compared before and after. The
 * keyring tests extend the fixture and skip themselves without a private session bus.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/json/json.hpp"
#include "lib/store/credentials.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

// The order of these names matters: when the current gateway is signed out, the greatest remaining
// origin takes its place, so c is preferred to b and b to a.
constexpr const char* k_a = "https://a.example.com";
constexpr const char* k_b = "https://b.example.com";
constexpr const char* k_c = "https://c.example.com";

// The saved record once every session is gone.
const std::string k_empty_record = "{\n  \"sessions\": {}\n}";

// The record holds the time of the call, so two calls for one address can differ. Tests that
// compare an entry afterwards keep the value and use it for both the seed and the expectation.
Json file_session(const std::string& email) {
  uint64_t now = test::unix_now();
  return test::slot_in_file(test::session_record(test::make_jwt_for_email(email), "refresh-" + email,
                                                 "https://a.example.com/token", now, now + 3600));
}

// A file's identity and age: a rewrite shows as a new inode or a new modification time.
struct FileStamp {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A missing file gives nullopt, so "still not there" compares equal in the same way as "not
// touched".
std::optional<FileStamp> stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The LL suffix makes the product 64 bits wide. 2 s and 5 ns become 2000000005.
  return FileStamp{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Moves the file's modification time an hour back, so that a rewrite within the same second
// still shows.
void age(const std::string& path) {
  // Must run before the stamp that is to be compared, because it changes the modification time
  // itself.
  auto t = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(path, t - std::chrono::hours(1));
}

class LogoutEndToEnd : public ::testing::Test {
 protected:
  // VELMORA_HOME is a directory below the test's own, and it does not exist until something writes
  // to it. That lets a test check whether the program created it.
  test::RunOptions options() const {
    return test::run_options(m_dir.path(), {{"VELMORA_HOME", m_home}, {"VELMORA_STORAGE", "file"}});
  }
  std::string credentials_path() const { return m_home + "/credentials.json"; }
  std::string credentials() const { return test::read_file(credentials_path()); }
  void seed(const std::optional<std::string>& current, const Json& sessions) {
    test::write_credentials(m_home, test::credentials_text(current, sessions));
  }
  // The load problem the program finds in the credentials file as it stands.
  std::string load_problem() const {
    // Opens the file with the library inside the test process, so the storage mode has to be unset
    // here in case the test was started with one. If there is no problem, the returned text makes
    // the later comparison fail readably.
    test::ScopedEnv env;
    env.set("VELMORA_STORAGE", std::nullopt);
    auto opened = open_credentials(m_home);
    return opened && opened->load_problem ? *opened->load_problem : std::string("(no load problem)");
  }

  test::TempDir m_dir;
  // Built from m_dir, so it has to stay declared after it: members are initialised in order of
  // declaration.
  std::string m_home = m_dir / "velmora";
};

TEST_F(LogoutEndToEnd, OneGateway) {
  Json sessions = Json::object();
  sessions[k_a] = file_session("alice@example.com");
  sessions[k_b] = file_session("bob@example.com");
  seed(k_a, sessions);

  auto r = test::run_velmora({"logout", "--gateway", k_a}, options());

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "signed out of https://a.example.com\n");
  EXPECT_EQ(r.status, 0);
  // The last login moves to the greatest remaining origin.
  EXPECT_EQ(credentials(), test::credentials_text(k_b, Json{{k_b, sessions[k_b]}}));
}

// Signing out of an unknown gateway is a success with a message. It must neither rewrite an
// existing file nor create the file or its directory.
TEST_F(LogoutEndToEnd, NeverSignedInWritesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> credentials;  // nullopt: no file
  };
  const Case k_cases[] = {
      {"no credentials file", std::nullopt},
      {"other gateways only", test::credentials_text(k_a, Json{{k_a, file_session("alice@example.com")}})},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the directory left by the case before has to go.
    std::filesystem::remove_all(m_home);
    if (c.credentials) {
      test::write_credentials(m_home, *c.credentials);
      age(credentials_path());
    }
    auto before = stamp(credentials_path());

    auto r = test::run_velmora({"logout", "--gateway", "https://never.example.com"}, options());

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no session for https://never.example.com\n");
    EXPECT_EQ(r.status, 0);
    // Equal contents would not reveal a rewrite of the same text; the stamp does.
    EXPECT_EQ(stamp(credentials_path()), before);
    EXPECT_EQ(credentials(), c.credentials.value_or(""));
    EXPECT_EQ(std::filesystem::exists(m_home), c.credentials.has_value());
  }
}

// Any spelling that normalises to the stored origin removes it, from either address source.
TEST_F(LogoutEndToEnd, NormalisedAddressRemovesTheStoredSession) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> base_url;
  };
  const Case k_cases[] = {
      {"trailing slash", {"logout", "--gateway", "https://b.example.com/"}, std::nullopt},
      {"case, default port and slashes", {"logout", "--gateway", "HTTPS://B.Example.COM:443//"}, std::nullopt},
      {"bare host", {"logout", "--gateway", "b.example.com"}, std::nullopt},
      {"ANTHROPIC_BASE_URL with a trailing slash", {"logout"}, "https://b.example.com/"},
  };
  const Json a = file_session("alice@example.com"), b = file_session("bob@example.com");
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Seeded again for each case, because the one before has removed the entry.
    seed(k_a, Json{{k_a, a}, {k_b, b}});
    auto opts = options();
    if (c.base_url) opts.env["ANTHROPIC_BASE_URL"] = *c.base_url;

    auto r = test::run_velmora(c.args, opts);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "signed out of https://b.example.com\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(credentials(), test::credentials_text(k_a, Json{{k_a, a}}));
  }
}

TEST_F(LogoutEndToEnd, AllCountsEveryEntry) {
  const std::string three = test::credentials_text(k_b, Json{{k_a, file_session("a@example.com")},
                                                             {k_b, file_session("b@example.com")},
                                                             {k_c, file_session("c@example.com")}});
  struct Case {
    std::string name;
    std::optional<std::string> credentials;
    std::vector<std::string> args;
    std::string message;
  };
  // The count is of the entries found, with "gateway" in the singular only for 1. An unreadable
  // file counts as 0 and is replaced, which is how --all gets past a broken record.
  const Case k_cases[] = {
      {"no credentials file", std::nullopt, {"logout", "--all"}, "signed out of 0 gateways\n"},
      {"empty record", "{}", {"logout", "--all"}, "signed out of 0 gateways\n"},
      {"one",
       test::credentials_text(k_a, Json{{k_a, file_session("a@example.com")}}),
       {"logout", "--all"},
       "signed out of 1 gateway\n"},
      {"three", three, {"logout", "--all"}, "signed out of 3 gateways\n"},
      {"three, --gateway plays no part", three, {"logout", "--all", "--gateway", k_a}, "signed out of 3 gateways\n"},
      {"unreadable file is replaced", "{\"sessions\": [", {"logout", "--all"}, "signed out of 0 gateways\n"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_home);
    if (c.credentials) test::write_credentials(m_home, *c.credentials);
    auto opts = options();
    // Names a gateway in every case, to show that --all does not narrow itself to the address from
    // the environment.
    opts.env["ANTHROPIC_BASE_URL"] = k_c;

    auto r = test::run_velmora(c.args, opts);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.status, 0);
    // Holds for the first case too: --all writes an empty record even where there was no file,
    // unlike the logout of a single unknown gateway.
    EXPECT_EQ(credentials(), k_empty_record);
  }
}

// The last login moves to the greatest remaining origin when it is signed out, and stays when
// another gateway is.
TEST_F(LogoutEndToEnd, CurrentMovesAfterLogoutOfTheCurrentGateway) {
  const Json a = file_session("a@example.com"), b = file_session("b@example.com"), c = file_session("c@example.com");
  seed(k_b, Json{{k_a, a}, {k_b, b}, {k_c, c}});
  struct Step {
    std::vector<std::string> args;
    std::string err;
    int status;
    std::string credentials_after;
  };
  // The steps run in order on one file. Signing out of b makes c current, since c is greater than
  // a; signing out of a leaves c; signing out of c empties the record; the last step finds nothing
  // to choose and fails with status 1.
  const Step k_steps[] = {
      {{"logout"}, "signed out of https://b.example.com\n", 0, test::credentials_text(k_c, Json{{k_a, a}, {k_c, c}})},
      {{"logout", "--gateway", k_a},
       "signed out of https://a.example.com\n",
       0,
       test::credentials_text(k_c, Json{{k_c, c}})},
      {{"logout"}, "signed out of https://c.example.com\n", 0, k_empty_record},
      {{"logout"}, "velmora: not signed in \u2014 run: velmora login <gateway-url>\n", 1, k_empty_record},
  };
  for (const auto& s : k_steps) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(s.args, " ")));
    auto r = test::run_velmora(s.args, options());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(credentials(), s.credentials_after);
  }
}

// On a terminal the logout of the current gateway says which one is current now; a pipe gets
// the one line it always did, and a logout of another gateway says nothing more.
TEST_F(LogoutEndToEnd, ATerminalIsToldWhichGatewayIsCurrentNow) {
  const Json a = file_session("a@example.com"), b = file_session("b@example.com"), c = file_session("c@example.com");
  struct Step {
    std::vector<std::string> args;
    std::string screen;
  };
  // Each text is what a terminal shows. Only the second step moves the current gateway to another
  // one, so only it has a second line.
  const Step k_steps[] = {
      {{"logout", "--gateway", k_a}, "signed out of https://a.example.com\n"},
      {{"logout"}, "signed out of https://b.example.com\nhttps://c.example.com is the current gateway now\n"},
      {{"logout"}, "signed out of https://c.example.com\n"},  // none is left to be current
  };
  for (test::Terminal terminal : {test::Terminal::yes, test::Terminal::no}) {
    SCOPED_TRACE(terminal == test::Terminal::yes ? "terminal" : "pipe");
    // The steps use up all three sessions, so each kind of output starts from a new record.
    seed(k_b, Json{{k_a, a}, {k_b, b}, {k_c, c}});
    for (const auto& s : k_steps) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(s.args, " ")));
      test::LiveRun run(s.args, options(), terminal);
      test::RunResult r = run.finish();
      EXPECT_EQ(r.status, 0) << r.err;
      // Terminal output is compared as rendered, since it may hold control sequences. For a pipe
      // the expected text is cut after its first newline, which removes the second line of the
      // middle step and leaves the others whole.
      if (terminal == test::Terminal::yes)
        EXPECT_EQ(test::rendered_screen(r.err), s.screen);
      else
        EXPECT_EQ(r.err, s.screen.substr(0, s.screen.find('\n') + 1));
    }
  }
}

TEST_F(LogoutEndToEnd, NoGatewayCanBeChosen) {
  const std::string unreadable = "{\"sessions\": [";
  test::write_credentials(m_home, unreadable);
  // The wording of the parse problem is asked of the library and not repeated here, so the test
  // checks that the program passes it on.
  const std::string problem = load_problem();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case k_cases[] = {
      {"unreadable file, no address",
       {"logout"},
       fmt::format("velmora: {}: {} \u2014 run: velmora login <gateway-url>\n", credentials_path(), problem)},
      {"rejected address",
       {"logout", "--gateway", "ftp://gw.example.com"},
       "velmora: ftp://gw.example.com: unsupported scheme ftp://\n"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto r = test::run_velmora(c.args, options());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // A broken file is left as it is, since without --all the command does not replace what it
    // could not read.
    EXPECT_EQ(credentials(), unreadable);
  }
}

TEST_F(LogoutEndToEnd, SettingsFilesAreLeftAlone) {
  test::FakeGateway gateway;
  uint64_t now = test::unix_now();
  seed(gateway.origin(),
       Json{{gateway.origin(), test::slot_in_file(test::session_record(test::make_jwt_for_email("a@example.com"), "r",
                                                                       gateway.url("/token"), now, now + 3600))},
            {k_b, file_session("b@example.com")}});
  auto opts = options();
  opts.env["CLAUDE_CONFIG_DIR"] = m_dir / "claude";
  // The two enrolments produce the two settings files listed below. CLAUDE_CONFIG_DIR keeps the
  // global one inside the test's directory and away from the user's own settings.
  ASSERT_EQ(test::run_velmora({"enroll", gateway.origin()}, opts).status, 0);
  ASSERT_EQ(test::run_velmora({"enroll", gateway.origin(), "--global"}, opts).status, 0);
  const std::vector<std::string> files = {m_home + "/claude-settings.json", m_dir / "claude/settings.json"};
  std::vector<std::string> contents;
  std::vector<std::optional<FileStamp>> stamps;
  for (const auto& f : files) {
    age(f);
    contents.push_back(test::read_file(f));
    stamps.push_back(stamp(f));
    // Makes sure the files have the content a logout might be tempted to remove; otherwise the
    // comparison at the end would prove little.
    ASSERT_NE(contents.back().find("apiKeyHelper"), std::string::npos) << f;
  }

  auto one = test::run_velmora({"logout", "--gateway", gateway.origin()}, opts);
  EXPECT_EQ(one.err, fmt::format("signed out of {}\n", gateway.origin()));
  auto all = test::run_velmora({"logout", "--all"}, opts);
  EXPECT_EQ(all.err, "signed out of 1 gateway\n");

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(test::read_file(files[i]), contents[i]);
    EXPECT_EQ(stamp(files[i]), stamps[i]);
  }
  EXPECT_EQ(credentials(), k_empty_record);
}

// Secure-store entries, seeded and checked with secret-tool on the test's own bus and service.
class LogoutKeyring : public LogoutEndToEnd {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!test::test_bus_address())
      GTEST_SKIP() << "this run has no private Secret Service (run under scripts/with-keyring)";
  }
  test::RunOptions keyring_options() const {
    auto opts = options();
    opts.env["VELMORA_STORAGE"] = "keyring";
    opts.with_bus = true;
    return opts;
  }
  std::string service() const { return test::keyring_service(m_home); }
  // Puts the session into the secure store under its origin and looks it up at once. The
  // credentials file needs a keyring slot as well, which the test seeds separately.
  void store_item(const std::string& origin, const std::string& email) {
    uint64_t now = test::unix_now();
    Json record =
        test::session_record(test::make_jwt_for_email(email), "refresh-" + email, origin + "/token", now, now + 3600);
    ASSERT_TRUE(test::keyring_store(service(), origin, record.dump()));
    ASSERT_TRUE(test::keyring_lookup(service(), origin));
  }
};

TEST_F(LogoutKeyring, ItemsAreDeleted) {
  store_item(k_a, "a@example.com");
  store_item(k_b, "b@example.com");
  const Json c = file_session("c@example.com");
  // Two slots point to the secure store and one holds its session in the file, so --all later has
  // to handle both kinds in one run.
  seed(k_a, Json{{k_a, test::slot_in_keyring()}, {k_b, test::slot_in_keyring()}, {k_c, c}});

  auto one = test::run_velmora({"logout", "--gateway", k_a}, keyring_options());
  EXPECT_EQ(one.err, "signed out of https://a.example.com\n");
  EXPECT_EQ(one.status, 0);
  EXPECT_FALSE(test::keyring_lookup(service(), k_a));
  EXPECT_TRUE(test::keyring_lookup(service(), k_b));
  EXPECT_EQ(credentials(), test::credentials_text(k_c, Json{{k_b, test::slot_in_keyring()}, {k_c, c}}));

  auto all = test::run_velmora({"logout", "--all"}, keyring_options());
  // The two are b, whose item is in the secure store, and c, which is kept in the file.
  EXPECT_EQ(all.err, "signed out of 2 gateways\n");
  EXPECT_EQ(all.status, 0);
  EXPECT_FALSE(test::keyring_lookup(service(), k_b));
  EXPECT_EQ(credentials(), k_empty_record);
}

TEST_F(LogoutKeyring, ItemAlreadyGoneIsNoError) {
  // The record names a keyring item that was never stored. Its absence is the state a logout
  // wants, so the entry is still removed and the command succeeds.
  seed(k_a, Json{{k_a, test::slot_in_keyring()}});

  auto r = test::run_velmora({"logout"}, keyring_options());

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "signed out of https://a.example.com\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(credentials(), k_empty_record);
}

// Without any session bus a keyring entry cannot be deleted: nothing is saved, so the record
// keeps every entry, also those removed earlier in the same run.
TEST_F(LogoutEndToEnd, SecureStoreRefusalSavesNothing) {
  // The file entry a can be removed without a bus, but b cannot. With --all the record must
  // therefore keep a as well.
  const std::string text =
      test::credentials_text(k_b, Json{{k_a, file_session("a@example.com")}, {k_b, test::slot_in_keyring()}});
  struct Case {
    std::vector<std::string> args;
  };
  const Case k_cases[] = {{{"logout", "--gateway", k_b}}, {{"logout", "--all"}}};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    test::write_credentials(m_home, text);
    age(credentials_path());
    auto before = stamp(credentials_path());

    auto r = test::run_velmora(c.args, options());

    // The reason after the prefix depends on the platform. The next check requires the message to
    // be a single line: its first newline is also its last character.
    const std::string prefix =
        "velmora: could not remove the session for https://b.example.com from the OS secure store: ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(credentials(), text);
    EXPECT_EQ(stamp(credentials_path()), before);
  }
}

}  // namespace
}  // namespace velmora
