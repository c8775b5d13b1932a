// A file slot whose session waits to go back to the OS secure store ("keyring_pending": true):
// how both readers read it, how it is written, and where store_session puts its session.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/store/credentials.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/saved_form.hpp"
#include "lib/store/secure_store.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

// The JSON texts below spell this address out instead of using the constant, so changing it here
// alone would make every lookup by k_a miss its slot.
const std::string k_a = "https://a.example";
// Issued and expiry times lie 3600 seconds apart. saved_text repeats these values, and the
// writer's output is compared with it byte for byte, so the two change together.
Session session_a() { return {"jwt-a", "rt-a", "https://a.example/token", 1700000000, 1700003600}; }

// The session's members without braces or "storage", so that a case can put "keyring_pending"
// before or after them.
const std::string k_members =
    R"("jwt":"jwt-a","refresh_token":"rt-a","token_endpoint":"https://a.example/token","issued_at":1700000000,"expires_at":1700003600)";

// The file as a save writes it, with A's slot pending when `pending`.
std::string saved_text(bool pending) {
  // Doubled braces are literal braces to fmt, and the single {} takes the pending member. Its
  // comma and line break belong to the inserted text, so a slot that is not pending ends without a
  // trailing comma.
  return fmt::format(
      "{{\n  \"current\": \"https://a.example\",\n  \"sessions\": {{\n    \"https://a.example\": {{\n"
      "      \"storage\": \"file\",\n      \"jwt\": \"jwt-a\",\n      \"refresh_token\": \"rt-a\",\n"
      "      \"token_endpoint\": \"https://a.example/token\",\n      \"issued_at\": 1700000000,\n"
      "      \"expires_at\": 1700003600{}\n    }}\n  }}\n}}",
      pending ? ",\n      \"keyring_pending\": true" : "");
}

// The slot must be a complete JSON object; the closing braces end "sessions" and the root. The
// result is one line, unlike the layout of saved_text.
std::string one_slot(const std::string& slot) {
  return R"({"current":"https://a.example","sessions":{"https://a.example":)" + slot + "}}";
}

// Each text goes to the full reader as a string and to the quick reader as a file, and both
// answers are held to the same row.
TEST(CredentialsPending, BothReadersTakeOnlyTrueAndOnlyOnFileSlots) {
  struct Case {
    const char* name;
    std::string text;
    SlotKind kind;
    bool pending;
    bool quick;  // whether the quick reader is sure of it
  };
  // A value other than the literal true, such as "true" or 1, reads as not pending and does not
  // fail the read. The member given twice is the one text the quick reader declines, while the
  // full reader still takes it as pending.
  const Case k_cases[] = {
      {"saved form", saved_text(true), SlotKind::file, true, true},
      {"saved form without it", saved_text(false), SlotKind::file, false, true},
      {"compact", one_slot(R"({"storage":"file",)" + k_members + R"(,"keyring_pending":true})"), SlotKind::file, true,
       true},
      {"first", one_slot(R"({"keyring_pending":true,"storage":"file",)" + k_members + "}"), SlotKind::file, true, true},
      {"false", one_slot(R"({"storage":"file",)" + k_members + R"(,"keyring_pending":false})"), SlotKind::file, false,
       true},
      {"a string", one_slot(R"({"storage":"file",)" + k_members + R"(,"keyring_pending":"true"})"), SlotKind::file,
       false, true},
      {"a number", one_slot(R"({"storage":"file",)" + k_members + R"(,"keyring_pending":1})"), SlotKind::file, false,
       true},
      {"on a keyring slot", one_slot(R"({"storage":"keyring","keyring_pending":true})"), SlotKind::keyring, false,
       true},
      {"twice", one_slot(R"({"storage":"file",)" + k_members + R"(,"keyring_pending":true,"keyring_pending":true})"),
       SlotKind::file, true, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto full = read_credentials_text(c.text);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    ASSERT_EQ(full->sessions.count(k_a), 1u);
    EXPECT_EQ(full->sessions.at(k_a).kind, c.kind);
    EXPECT_EQ(full->sessions.at(k_a).keyring_pending, c.pending);

    // A directory for each case, so that no case can read the file of the one before.
    test::TempDir dir;
    test::write_file(dir / "credentials.json", c.text);
    auto quick = quick_credentials_content(dir / "credentials.json");
    ASSERT_EQ(quick.has_value(), c.quick);
    // The text with the repeated member ends here: the quick reader gave no answer, as expected,
    // so there is nothing to compare.
    if (!quick) continue;
    EXPECT_EQ(quick->sessions.at(k_a).kind, c.kind);
    EXPECT_EQ(quick->sessions.at(k_a).keyring_pending, c.pending);
    // The readers are compared with each other, not with session_a(), which also fits the keyring
    // case, whose text holds no session.
    EXPECT_EQ(quick->sessions.at(k_a).session, full->sessions.at(k_a).session);
  }
}

TEST(CredentialsPending, WrittenAfterTheSessionAndNeverRewrittenInPlace) {
  Credentials c;
  c.current = k_a;
  c.sessions[k_a] = Slot{SlotKind::file, session_a(), true};
  EXPECT_EQ(credentials_file_text(c), saved_text(true));
  // The pending form still counts as the saved form, so the refusal of SlotRewrite::open below
  // comes from the mark and not from the layout.
  EXPECT_TRUE(is_saved_form(saved_text(true)));

  // The file slot beside it is rewritten in place as ever; the pending one goes through
  // store_session, which tries the secure store again.
  test::TempDir dir;
  test::ScopedEnv env;
  // The storage mode must not come from the environment the tests are run in.
  env.set("VELMORA_STORAGE", std::nullopt);
  test::write_file(dir / "credentials.json", saved_text(false));
  EXPECT_TRUE(SlotRewrite::open(dir.path(), k_a).has_value());
  // Same directory and same gateway as the rewrite that opened; only the mark differs.
  test::write_file(dir / "credentials.json", saved_text(true));
  EXPECT_FALSE(SlotRewrite::open(dir.path(), k_a).has_value());
  auto opened = open_credentials(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(opened->sessions.at(k_a).keyring_pending);
}

enum class Before { keyring, file, pending };

// The third member of Slot is the pending mark; slots built without it are expected to read as not
// pending.
Slot slot_of(Before before) {
  switch (before) {
    case Before::keyring: return Slot{SlotKind::keyring, std::nullopt};
    case Before::file: return Slot{SlotKind::file, session_a()};
    case Before::pending: return Slot{SlotKind::file, session_a(), true};
  }
  return {};
}

TEST(CredentialsPendingWithoutSecureStore, RenewalsKeepTheSessionInTheFileUntilTheStoreTakesIt) {
  // The checks run only in a process for which the helper returns true; otherwise the test ends
  // here.
  if (!test::in_storeless_process()) return;
  struct Case {
    const char* name;
    Before before;
    StoreFor who;
    std::optional<StoreKind> want;  // nullopt: the could-not-store failure, slot unchanged
    // Not looked at for the refused row, whose checks end before the mark is compared.
    bool pending;
  };
  // Signing in over a pending slot falls back, but over a keyring slot it is refused: the pending
  // session is in the file already, while a keyring slot may move there only through a renewal.
  const Case k_cases[] = {
      {"renewal of a keyring slot", Before::keyring, StoreFor::renewal, StoreKind::fallback, true},
      {"renewal of a pending slot", Before::pending, StoreFor::renewal, StoreKind::fallback, true},
      {"sign-in over a pending slot", Before::pending, StoreFor::sign_in, StoreKind::fallback, true},
      {"renewal of a file slot", Before::file, StoreFor::renewal, StoreKind::in_file, false},
      {"sign-in over a keyring slot", Before::keyring, StoreFor::sign_in, std::nullopt, false},
  };
  // Everything but the endpoint differs from session_a(), so finding this session in the slot
  // proves that the old one was replaced.
  const Session renewed{"jwt-b", "rt-b", "https://a.example/token", 1700000100, 1700003700};
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto credentials = open_credentials(dir.path());
    ASSERT_TRUE(credentials.has_value());
    credentials->sessions[k_a] = slot_of(c.before);
    auto stored = store_session(*credentials, k_a, renewed, c.who);
    const Slot& slot = credentials->sessions.at(k_a);
    if (!c.want) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_TRUE(stored.error().message.starts_with(
          "could not store the session for https://a.example in the OS secure store: Platform failure: "))
          << stored.error().message;
      EXPECT_EQ(slot.kind, SlotKind::keyring);
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->kind, *c.want);
    // Only a fallback has a reason to report; a file slot stays in the file without a failure.
    if (*c.want == StoreKind::fallback) {
      EXPECT_TRUE(stored->fallback_reason.starts_with("Platform failure: ")) << stored->fallback_reason;
    }
    EXPECT_EQ(slot.kind, SlotKind::file);
    EXPECT_EQ(slot.session, renewed);
    EXPECT_EQ(slot.keyring_pending, c.pending);
  }
}

TEST(CredentialsPendingWithoutSecureStore, SignOutRemovesTheSessionThoughTheStoreIsAway) {
  if (!test::in_storeless_process()) return;
  test::TempDir dir;
  auto credentials = open_credentials(dir.path());
  ASSERT_TRUE(credentials.has_value());
  credentials->sessions[k_a] = slot_of(Before::pending);
  auto removed = remove_session(*credentials, k_a);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  // The result has two levels: has_value() says that the removal did not fail, the bool that there
  // was a session to remove.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(credentials->sessions.contains(k_a));
}

// The private Secret Service of this run, under a service name of the test's own.
class CredentialsPendingWithSecureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run.
    if (!test::test_bus_address()) GTEST_SKIP() << "this run has no private Secret Service";
    env.set("VELMORA_HOME", dir.path());
    env.set("VELMORA_STORAGE", std::nullopt);
  }

  // Declared before env and so destroyed after it: the directory that VELMORA_HOME names outlives
  // the setting.
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(CredentialsPendingWithSecureStore, SignOutAlsoRemovesTheOlderSessionInTheStore) {
  auto credentials = open_credentials(dir.path());
  ASSERT_TRUE(credentials.has_value());
  // Stands for the entry left in the store when a renewal went to the file; its tokens and times
  // differ from those in the pending slot.
  const Session older{"jwt-old", "rt-old", "https://a.example/token", 1699990000, 1699993600};
  ASSERT_TRUE(secure_store_write(credentials->service, k_a, older).has_value());
  credentials->sessions[k_a] = slot_of(Before::pending);
  auto removed = remove_session(*credentials, k_a);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(credentials->sessions.contains(k_a));
  auto read = secure_store_read(credentials->service, k_a);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The outer value says that the store answered, the empty inner one that it holds no entry for
  // this gateway.
  EXPECT_FALSE(read->has_value());
}

TEST_F(CredentialsPendingWithSecureStore, TheStoreTakesThePendingSessionBack) {
  for (const StoreFor who : {StoreFor::renewal, StoreFor::sign_in}) {
    auto credentials = open_credentials(dir.path());
    ASSERT_TRUE(credentials.has_value());
    credentials->sessions[k_a] = slot_of(Before::pending);
    auto stored = store_session(*credentials, k_a, session_a(), who);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->kind, StoreKind::in_secure_store);
    EXPECT_EQ(credentials->sessions.at(k_a).kind, SlotKind::keyring);
    // Once the store has the session, the slot must not keep a copy of the tokens.
    EXPECT_FALSE(credentials->sessions.at(k_a).session.has_value());
    EXPECT_FALSE(credentials->sessions.at(k_a).keyring_pending);
    auto read = secure_store_read(credentials->service, k_a);
    // Both levels are checked first because the next line dereferences both.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, session_a());
    // Empties the store for the next pass, so that the sign-in's read cannot be satisfied by what
    // the renewal wrote.
    ASSERT_TRUE(secure_store_delete(credentials->service, k_a).has_value());
  }
}

}  // namespace
}  // namespace velmora
