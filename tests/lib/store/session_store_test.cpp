// The store's front door as its callers use it: looks, sign-in and sign-out, and a renewal's hold
// under the lock, in a temporary home with an in-memory secret client (no bus, no keyring).
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/store/saved_form.hpp"
#include "lib/store/secure_store.hpp"
#include "lib/store/session_store.hpp"
#include "support/memory_secret_client.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using testing::HasSubstr;

const std::string k_a = "https://a.example";
const std::string k_b = "https://b.example";

Session session_a() { return {"jwt-a", "rt-a", "https://a.example/token", 1700000000, 4000000000}; }
Session session_b() { return {"jwt-b", "rt-b", "https://b.example/token", 1700000000, 4000000000}; }

Json file_slot_of(const Session& s) {
  return test::slot_in_file(test::session_record(s.jwt, s.refresh_token, s.token_endpoint, s.issued_at, s.expires_at));
}

// A home of its own, the gateway chosen by nothing but the file, and the in-memory client.
class SessionStoreTest : public testing::Test {
 protected:
  SessionStoreTest()
      : m_env(
            {{"VELMORA_HOME", m_dir.path()}, {"ANTHROPIC_BASE_URL", std::nullopt}, {"VELMORA_STORAGE", std::nullopt}}),
        m_store(m_dir.path()) {}

  // credentials.json as a save writes it, with `extra` members after "sessions" when given.
  void seed(const Json& sessions, const Json& extra = Json::object()) {
    if (extra.empty()) {
      test::write_credentials(m_dir.path(), test::credentials_text(k_a, sessions));
      return;
    }
    Json doc = {{"current", k_a}, {"sessions", sessions}};
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    test::write_credentials(m_dir.path(), doc.dump(2));
  }
  Json file() const { return Json::parse(test::read_file(m_dir / "credentials.json")); }

  test::TempDir m_dir;
  test::ScopedEnv m_env;
  test::MemorySecretClient m_client;
  SessionStore m_store;
};

TEST_F(SessionStoreTest, LookFindsTheSelectedSessionWhicheverReaderAnswers) {
  m_client.put(service_name(), k_b, session_to_json(session_b()));
  const Json sessions = {{k_a, file_slot_of(session_a())}, {k_b, test::slot_in_keyring()}};
  struct Case {
    const char* name;
    bool saved_form;  // else a layout only the full reader takes
    const char* how;
  };
  for (const Case& c : {Case{"saved form", true, "quick look"}, Case{"other layout", false, "full look"}}) {
    SCOPED_TRACE(c.name);
    // An escaped slash is a layout that the quick reader leaves to the full one.
    if (c.saved_form)
      seed(sessions);
    else
      test::write_credentials(m_dir.path(),
                              "{\"current\":\"https:\\/\\/a.example\",\"sessions\":" + sessions.dump() + "}");
    const char* how = nullptr;
    auto current = m_store.look(std::nullopt, &how);
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_EQ(current->origin, k_a);
    EXPECT_EQ(current->session, session_a());
    EXPECT_STREQ(how, c.how);
    auto in_keyring = m_store.look(k_b);
    ASSERT_TRUE(in_keyring) << in_keyring.error().message;
    EXPECT_EQ(in_keyring->session, session_b());
    auto none = m_store.look("https://c.example");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "not signed in to https://c.example \u2014 run: velmora login https://c.example");
    EXPECT_EQ(m_store.stored(k_a), session_a());
    EXPECT_EQ(m_store.stored("https://c.example"), std::nullopt);
  }
}

TEST_F(SessionStoreTest, SignOutForgetsOneGatewayAndMovesCurrentOn) {
  m_client.put(service_name(), k_b, session_to_json(session_b()));
  seed({{k_a, file_slot_of(session_a())}, {k_b, test::slot_in_keyring()}});
  auto absent = m_store.without_session("https://c.example");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "https://c.example");
  EXPECT_EQ(*m_store.without_session(k_a), std::nullopt);

  auto out = m_store.sign_out(std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->origin, k_a);
  EXPECT_TRUE(out->had_session);
  EXPECT_EQ(out->now_current, k_b);
  EXPECT_EQ(file()["current"], k_b);
  EXPECT_FALSE(file()["sessions"].contains(k_a));

  auto all = m_store.sign_out_all();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, 1U);
  // The keyring slot's entry goes with it.
  EXPECT_EQ(m_client.secret(service_name(), k_b), std::nullopt);
  EXPECT_TRUE(file()["sessions"].empty());
}

TEST_F(SessionStoreTest, ASignInGoesToTheSecureStoreElseToTheFileWithTheReason) {
  auto stored = m_store.keep_signed_in(k_a, session_a());
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->outcome.kind, StoreKind::in_secure_store);
  EXPECT_EQ(m_client.secret(service_name(), k_a), session_to_json(session_a()));
  EXPECT_EQ(file()["current"], k_a);

  m_client.fail(test::MemorySecretClient::Operation::write, test::no_secret_service());
  auto fell_back = m_store.keep_signed_in(k_b, session_b());
  ASSERT_TRUE(fell_back) << fell_back.error().message;
  EXPECT_EQ(fell_back->outcome.kind, StoreKind::fallback);
  EXPECT_FALSE(fell_back->outcome.fallback_reason.empty());
  EXPECT_EQ(file()["current"], k_b);
  EXPECT_EQ(file()["sessions"][k_b]["jwt"], "jwt-b");
  EXPECT_EQ(file()["sessions"][k_a]["storage"], "keyring");
}

// The renewal's path under the lock, in the two ways the file can be kept: its one slot written
// anew in a file as a save writes it, or the whole file read and written. Either way the entries
// a sign-in left for deletion go once the renewal is saved.
TEST_F(SessionStoreTest, ARenewalUnderTheLockKeepsItsSessionAndThenDeletesPendingEntries) {
  for (bool saved_form : {true, false}) {
    SCOPED_TRACE(saved_form ? "saved form" : "other layout");
    m_client.put("old service", k_b, "{}");
    const Json sessions = {{k_a, file_slot_of(session_a())}, {k_b, file_slot_of(session_b())}};
    const Json pending = {{"pending_deletions", {{k_b, "old service"}}}};
    if (saved_form) {
      seed(sessions, pending);
      // Else the row would take the full reader's path as the other one does.
      ASSERT_TRUE(is_saved_form(test::read_file(m_dir / "credentials.json")));
    } else {
      test::write_credentials(
          m_dir.path(),
          Json{{"pending_deletions", pending["pending_deletions"]}, {"sessions", sessions}, {"current", k_a}}.dump());
    }
    RenewalLock lock = m_store.lock_for_renewal(k_a, [] { return false; });
    ASSERT_TRUE(lock.held()) << lock.problem();
    EXPECT_EQ(lock.unsaved(), std::nullopt);
    auto current = lock.session();
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_EQ(*current, session_a());
    ASSERT_TRUE(lock.prepare_save());
    Session renewed = {"jwt-a2", "rt-a2", "https://a.example/token", 1800000000, 4100000000};
    ASSERT_TRUE(lock.keep(*current, renewed));
    const Json now = file();
    EXPECT_EQ(now["sessions"][k_a]["jwt"], "jwt-a2");
    EXPECT_EQ(now["sessions"][k_a]["refresh_token"], "rt-a2");
    EXPECT_EQ(now["sessions"][k_b]["jwt"], "jwt-b");
    EXPECT_FALSE(now.contains("pending_deletions"));
    EXPECT_EQ(m_client.secret("old service", k_b), std::nullopt);
  }
}

TEST_F(SessionStoreTest, GivingUpRemovesOnlyTheSessionThatWasSeen) {
  seed({{k_a, file_slot_of(session_a())}});
  RenewalLock lock = m_store.lock_for_renewal(k_a, [] { return false; });
  ASSERT_TRUE(lock.held()) << lock.problem();
  // Another run's newer session stays, and is the answer.
  Session older = session_a();
  older.refresh_token = "rt-older";
  auto kept = lock.give_up(older);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, session_a());
  EXPECT_TRUE(file()["sessions"].contains(k_a));

  auto removed = lock.give_up(session_a());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_FALSE(file()["sessions"].contains(k_a));
  auto gone = lock.session();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message, HasSubstr("not signed in to https://a.example"));
}

}  // namespace
}  // namespace velmora
