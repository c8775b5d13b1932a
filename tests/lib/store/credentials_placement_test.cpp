// Where the store puts, finds and removes sessions, and what it does when the OS secure store
// fails: through an in-memory secret client, without a bus or a keyring. The tests of the
// store against a real Secret Service are in credentials_test.cpp and secure_store_test.cpp.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/store/credentials.hpp"
#include "lib/store/session.hpp"
#include "support/memory_secret_client.hpp"

namespace velmora {
namespace {

using Operation = test::MemorySecretClient::Operation;
using Call = test::MemorySecretClient::Call;
using namespace std::chrono_literals;

// The expected error texts below spell this address out, so it cannot change alone.
const std::string k_a = "https://a.example";
// The bystander: its slot must survive what is done to k_a, and it becomes the current gateway
// once k_a is signed out.
const std::string k_b = "https://b.example";
const std::string k_service = "velmora (/home/u/.config/velmora)";
// A service that with_slot never sets, for records of entries that do not belong to the
// credentials at hand.
const std::string k_other_service = "velmora";
// The limit of every call that must not hold up a renewal or a run that tidies up.
constexpr std::chrono::milliseconds k_limit = 5'000ms;

// The session a slot holds in the file beforehand. It differs from session_new() in both tokens
// and both times, so a comparison shows which of the two was kept or loaded.
Session session_file() { return {"jwt-f", "rt-f", "https://a.example/token", 1700000000, 1700003600}; }
Session session_new() { return {"jwt-n", "rt-n", "https://a.example/token", 1700000100, 1700003700}; }

// The order matters: before_names in the first test is indexed by these values.
enum class Before { none, file, keyring, pending };

// Builds the credentials in memory instead of opening them, so neither a file nor the environment
// decides the mode or the service. No deletion is recorded and no entry is put into the store; a
// test that needs either adds it.
Credentials with_slot(std::optional<SlotKind> mode, Before before) {
  Credentials c;
  c.path = "/home/u/.config/velmora/credentials.json";
  c.service = k_service;
  c.mode = mode;
  switch (before) {
    // Leaves k_a out of the map altogether, which is not the same as an empty slot: the tests
    // check contains().
    case Before::none: break;
    case Before::file: c.sessions[k_a] = Slot{SlotKind::file, session_file()}; break;
    case Before::keyring: c.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt}; break;
    case Before::pending: c.sessions[k_a] = Slot{SlotKind::file, session_file(), true}; break;
  }
  return c;
}

// Where store_session leaves a session.
enum class Want {
  file,       // in the file; the secure store is not asked
  file_over,  // in the file, the old entry recorded for deletion; the secure store is not asked
  store,      // in the secure store: a keyring slot
  fallback,   // in the file, the secure store having failed
  pending,    // in the file marked keyring_pending, the secure store having failed
  refused,    // the could-not-store failure, and the slot as it was
};

// Three modes, four slots and two callers make 24 rows, and each runs with the store up and down,
// so 48 runs. Each run predicts the store calls, the returned result, the slot and the recorded
// deletions from a single Want.
TEST(CredentialsPlacement, EveryModeSlotAndCallerWithTheStoreUpOrDown) {
  // VELMORA_STORAGE: unset, or the kind of slot it asks for.
  const std::optional<SlotKind> unset, file = SlotKind::file, keyring = SlotKind::keyring;
  const auto in = StoreFor::sign_in;
  const auto re = StoreFor::renewal;
  struct Case {
    std::optional<SlotKind> mode;
    Before before;
    StoreFor who;
    Want up;    // the secure store takes the session
    Want down;  // no Secret Service answers
  };
  // A file slot stays in the file in every mode, and a pending slot tries the store again in every
  // mode. A renewal of a keyring slot also tries the store whatever the mode, and goes pending if
  // that fails. The mode decides where a gateway without a slot goes, and whether a sign-in over a
  // keyring slot moves to the file.
  const Case k_cases[] = {
      {unset, Before::none, in, Want::store, Want::fallback},
      {unset, Before::none, re, Want::store, Want::fallback},
      {unset, Before::file, in, Want::file, Want::file},
      {unset, Before::file, re, Want::file, Want::file},
      {unset, Before::keyring, in, Want::store, Want::refused},
      {unset, Before::keyring, re, Want::store, Want::pending},
      {unset, Before::pending, in, Want::store, Want::pending},
      {unset, Before::pending, re, Want::store, Want::pending},
      {file, Before::none, in, Want::file, Want::file},
      {file, Before::none, re, Want::file, Want::file},
      {file, Before::file, in, Want::file, Want::file},
      {file, Before::file, re, Want::file, Want::file},
      {file, Before::keyring, in, Want::file_over, Want::file_over},
      {file, Before::keyring, re, Want::store, Want::pending},
      {file, Before::pending, in, Want::store, Want::pending},
      {file, Before::pending, re, Want::store, Want::pending},
      {keyring, Before::none, in, Want::store, Want::refused},
      {keyring, Before::none, re, Want::store, Want::refused},
      {keyring, Before::file, in, Want::file, Want::file},
      {keyring, Before::file, re, Want::file, Want::file},
      {keyring, Before::keyring, in, Want::store, Want::refused},
      {keyring, Before::keyring, re, Want::store, Want::pending},
      {keyring, Before::pending, in, Want::store, Want::pending},
      {keyring, Before::pending, re, Want::store, Want::pending},
  };
  // In the order of Before, whose value is the index.
  const char* before_names[] = {"no slot", "a file slot", "a keyring slot", "a pending slot"};
  auto mode_name = [](std::optional<SlotKind> mode) {
    return !mode ? "unset" : *mode == SlotKind::keyring ? "keyring" : "file";
  };
  for (const auto& c : k_cases) {
    for (const bool up : {true, false}) {
      SCOPED_TRACE(fmt::format("mode {}, {}, {}, store {}", mode_name(c.mode), before_names[static_cast<int>(c.before)],
                               c.who == in ? "sign-in" : "renewal", up ? "up" : "down"));
      test::MemorySecretClient store;
      // Failing the open step makes the write fail, yet the write is still expected among the
      // recorded calls below.
      if (!up) store.fail(Operation::open, test::no_secret_service());
      Credentials creds = with_slot(c.mode, c.before);
      // A second gateway, to show that storing for k_a touches no other slot.
      creds.sessions[k_b] = Slot{SlotKind::file, session_file()};
      const Want want = up ? c.up : c.down;

      auto stored = store_session(creds, k_a, session_new(), c.who);

      // Only what may go to the secure store is written there; a renewal waits 5 s at most.
      std::vector<Call> want_calls;
      // A refused or failed write was still attempted, so only the two outcomes that stay in the
      // file expect no call. A renewal's write carries the 5000 ms limit, a sign-in's carries
      // none.
      if (want != Want::file && want != Want::file_over)
        want_calls.push_back({Operation::write, k_service, k_a, c.who == re ? std::optional(k_limit) : std::nullopt});
      EXPECT_EQ(store.calls(), want_calls);
      EXPECT_EQ(creds.sessions.at(k_b).session, session_file()) << "another gateway's slot is left as it was";
      if (want == Want::refused) {
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), (Error{ErrorKind::failure,
                                         "could not store the session for https://a.example in the OS secure store: " +
                                             test::no_secret_service().text,
                                         Cause::keyring_unreachable, k_a}));
        // Refusal creates nothing: in keyring mode a gateway without a slot still has none
        // afterwards, while a keyring slot is still there.
        EXPECT_EQ(creds.sessions.contains(k_a), c.before != Before::none);
        if (c.before == Before::keyring) {
          EXPECT_EQ(creds.sessions.at(k_a).kind, SlotKind::keyring);
        }
        // The kept keyring slot still needs its entry, so a refusal must not record that entry for
        // deletion.
        EXPECT_TRUE(creds.pending_deletions.empty());
        continue;
      }
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
      const Slot& slot = creds.sessions.at(k_a);
      // The caller sees the same kind and reason for both outcomes; only the mark on the slot
      // tells them apart.
      const bool failed_over = want == Want::fallback || want == Want::pending;
      EXPECT_EQ(stored->kind, want == Want::store ? StoreKind::in_secure_store
                              : failed_over       ? StoreKind::fallback
                                                  : StoreKind::in_file);
      EXPECT_EQ(stored->fallback_reason, failed_over ? test::no_secret_service().text : "");
      EXPECT_EQ(stored->old_entry_recorded, want == Want::file_over);
      EXPECT_EQ(slot.kind, want == Want::store ? SlotKind::keyring : SlotKind::file);
      // A keyring slot holds no session of its own; in the other outcomes the slot must hold the
      // new session, not the one it had before.
      EXPECT_EQ(slot.session, want == Want::store ? std::nullopt : std::optional(session_new()));
      // A plain fallback, for a gateway that had no slot, is not marked. It leaves an ordinary
      // file slot, which later calls keep in the file.
      EXPECT_EQ(slot.keyring_pending, want == Want::pending);
      // A record maps a gateway to the service its old entry is under, here k_a to k_service. It
      // is expected only when a sign-in in file mode replaces a keyring slot.
      const std::map<std::string, std::string> want_records = want == Want::file_over
                                                                  ? std::map<std::string, std::string>{{k_a, k_service}}
                                                                  : std::map<std::string, std::string>{};
      EXPECT_EQ(creds.pending_deletions, want_records);
      // The store starts empty even for a keyring slot, so an entry found here can only come from
      // this write.
      EXPECT_EQ(store.size(), want == Want::store ? 1u : 0u);
      if (want == Want::store) {
        // What was written reads back as the session.
        auto loaded = load_session(creds, k_a);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_EQ(*loaded, session_new());
      }
    }
  }
}

// The failure's own text is the fallback's reason, and a refusal keeps what it is about for
// the hint a person is shown.
TEST(CredentialsPlacement, EachFailureOfTheStoreIsReportedInItsOwnWords) {
  struct Case {
    ClientFailure failure;
    Cause cause;
  };
  // Each failure is put through three situations: an unset mode falls back, a renewal of a keyring
  // slot goes pending, and keyring mode without a slot refuses.
  const Case k_cases[] = {
      {test::no_secret_service(), Cause::keyring_unreachable},
      {test::silent_secret_service(), Cause::keyring_silent},
      {test::locked_keyring(), Cause::keyring_locked},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.failure.text);
    test::MemorySecretClient store;
    // Set once and expected to meet all three writes below. It fails the write itself, where the
    // test above fails the open.
    store.fail(Operation::write, c.failure);

    Credentials unset = with_slot(std::nullopt, Before::none);
    // No caller is given. For a gateway without a slot the table above has the same outcome for
    // sign-in and renewal, so the result does not hang on the default.
    auto fell_back = store_session(unset, k_a, session_new());
    ASSERT_TRUE(fell_back.has_value()) << fell_back.error().message;
    EXPECT_EQ(fell_back->kind, StoreKind::fallback);
    EXPECT_EQ(fell_back->fallback_reason, c.failure.text);

    // Fresh credentials for each situation, because the call before has changed its own.
    Credentials renewing = with_slot(SlotKind::keyring, Before::keyring);
    auto pending = store_session(renewing, k_a, session_new(), StoreFor::renewal);
    ASSERT_TRUE(pending.has_value()) << pending.error().message;
    EXPECT_EQ(pending->fallback_reason, c.failure.text);
    EXPECT_TRUE(renewing.sessions.at(k_a).keyring_pending);

    Credentials keyring = with_slot(SlotKind::keyring, Before::none);
    auto refused = store_session(keyring, k_a, session_new());
    ASSERT_FALSE(refused.has_value());
    // The whole error is compared: the kind, the text with the failure's words at its end, the
    // cause and the gateway.
    EXPECT_EQ(refused.error(),
              (Error{ErrorKind::failure,
                     "could not store the session for https://a.example in the OS secure store: " + c.failure.text,
                     c.cause, k_a}));
  }
}

// A write into the secure store replaces the secret that a record of this service names, so the
// record is this slot's entry now and goes; a record of another service stays.
TEST(CredentialsPlacement, AStoreWriteTakesOverTheRecordOfItsOwnEntry) {
  struct Case {
    const char* name;
    std::string recorded_service;
    bool record_stays;
  };
  const Case k_cases[] = {
      {"the same service", k_service, false},
      {"another service", k_other_service, true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::MemorySecretClient store;
    Credentials creds = with_slot(SlotKind::keyring, Before::none);
    // The map holds one record for each gateway, and its value alone tells whether the record
    // names the entry about to be written.
    creds.pending_deletions[k_a] = c.recorded_service;
    auto stored = store_session(creds, k_a, session_new());
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->kind, StoreKind::in_secure_store);
    // With k_service recorded, the write went to the very entry the record names. With
    // k_other_service, the old entry is untouched by the write and still has to be deleted.
    EXPECT_EQ(creds.pending_deletions.contains(k_a), c.record_stays);
  }
}

// Checks both the loaded value and whether the store was asked at all, since a file slot must load
// without it.
TEST(CredentialsPlacement, EachSlotLoadsFromWhereItIsKept) {
  const std::string entry = session_to_json(session_new());
  // Valid JSON but no session, because the token is a number.
  const std::string unreadable = "{\"jwt\": 1}";
  struct Case {
    const char* name;
    Before before;
    std::optional<std::string> entry;
    std::optional<ClientFailure> failure;
    // Three kinds of outcome: a session, an empty optional when there is none, and an error when
    // the store fails or its entry cannot be read.
    Result<std::optional<Session>> want;
    bool reads_the_store;
  };
  const auto could_not_open = [](const ClientFailure& f, Cause cause) {
    return std::unexpected(
        Error{ErrorKind::failure,
              "the session for https://a.example is in the OS secure store, which could not be opened: " + f.text,
              cause, k_a});
  };
  // A keyring slot whose entry is gone loads as no session and not as an error. The unreadable
  // entry's error has neither cause nor gateway, and takes the parser's own message so that the
  // parser's wording is not fixed here.
  const Case k_cases[] = {
      {"no slot", Before::none, entry, std::nullopt, std::optional<Session>{}, false},
      {"a file slot", Before::file, entry, std::nullopt, std::optional(session_file()), false},
      {"a pending slot over an older entry", Before::pending, entry, std::nullopt, std::optional(session_file()),
       false},
      {"a keyring slot", Before::keyring, entry, std::nullopt, std::optional(session_new()), true},
      {"a keyring slot without its entry", Before::keyring, std::nullopt, std::nullopt, std::optional<Session>{}, true},
      {"a keyring slot, no Secret Service", Before::keyring, entry, test::no_secret_service(),
       could_not_open(test::no_secret_service(), Cause::keyring_unreachable), true},
      {"a keyring slot, a locked keyring", Before::keyring, entry, test::locked_keyring(),
       could_not_open(test::locked_keyring(), Cause::keyring_locked), true},
      {"a keyring slot whose entry is no session", Before::keyring, unreadable, std::nullopt,
       std::unexpected(
           Error{ErrorKind::failure, "the session for https://a.example in the OS secure store is unreadable: " +
                                         session_from_json(unreadable).error().message}),
       true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::MemorySecretClient store;
    // The entry is put even under slots that must not read it. It holds session_new(), so a
    // pending slot that wrongly preferred the store would not return session_file().
    if (c.entry) store.put(k_service, k_a, *c.entry);
    if (c.failure) store.fail(Operation::read, *c.failure);
    const Credentials creds = with_slot(std::nullopt, c.before);
    EXPECT_EQ(load_session(creds, k_a), c.want);
    std::vector<Call> want_calls;
    // Unlike a renewal's write, a load carries no time limit.
    if (c.reads_the_store) want_calls.push_back({Operation::read, k_service, k_a, std::nullopt});
    EXPECT_EQ(store.calls(), want_calls);
  }
}

// A sign-out deletes the entry a slot has in the secure store; only a keyring slot's failure
// keeps the slot. A pending slot's older entry is deleted within a few seconds if at all.
TEST(CredentialsPlacement, RemovalDeletesTheEntryOfEachSlotThatHasOne) {
  const std::string could_not_remove =
      "could not remove the session for https://a.example from the OS secure store: " + test::no_secret_service().text;
  struct Case {
    const char* name;
    Before before;
    bool entry;
    bool up;
    Result<bool> want;
    std::optional<Call> want_call;
  };
  // A keyring slot's deletion has no limit because the outcome depends on it; a pending slot's has
  // one because the sign-out succeeds either way.
  const Call keyring_delete{Operation::remove, k_service, k_a, std::nullopt};
  const Call pending_delete{Operation::remove, k_service, k_a, k_limit};
  // Without a slot the result is false and nothing is sent, even though the store holds an entry.
  // An entry already gone counts as removed. With no Secret Service the keyring slot's removal
  // fails, while the pending slot's still returns true.
  const Case k_cases[] = {
      {"no slot", Before::none, true, true, false, std::nullopt},
      {"a file slot", Before::file, true, true, true, std::nullopt},
      {"a keyring slot", Before::keyring, true, true, true, keyring_delete},
      {"a keyring slot whose entry is gone", Before::keyring, false, true, true, keyring_delete},
      {"a keyring slot, no Secret Service", Before::keyring, true, false,
       std::unexpected(Error{ErrorKind::failure, could_not_remove, Cause::keyring_unreachable, k_a}), keyring_delete},
      {"a pending slot over an older entry", Before::pending, true, true, true, pending_delete},
      {"a pending slot, no Secret Service", Before::pending, true, false, true, pending_delete},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::MemorySecretClient store;
    if (c.entry) store.put(k_service, k_a, session_to_json(session_file()));
    if (!c.up) store.fail(Operation::open, test::no_secret_service());
    Credentials creds = with_slot(std::nullopt, c.before);
    // Gives the sign-out another gateway to make current.
    creds.sessions[k_b] = Slot{SlotKind::file, session_file()};
    set_current(creds, k_a);

    EXPECT_EQ(remove_session(creds, k_a), c.want);
    EXPECT_EQ(store.calls(), c.want_call ? std::vector<Call>{*c.want_call} : std::vector<Call>{});
    // Means that the call did not fail, not that it returned true: the row without a slot holds
    // the value false, so this is true there as well and k_b is expected to be current.
    const bool removed = c.want.has_value();
    // Only the keyring slot whose deletion failed is still there afterwards.
    EXPECT_EQ(creds.sessions.contains(k_a), !removed && c.before != Before::none);
    EXPECT_EQ(creds.current, removed ? k_b : k_a);
    // The entry must be gone where a deletion was sent and the store was up. In the first two rows
    // no call goes out, and the entry is not looked at.
    if (c.up && c.want_call) {
      EXPECT_FALSE(store.secret(k_service, k_a));
    }
  }
}

// A record is settled when its entry is deleted, was already gone, or turns out to belong to a
// live slot; only a failed deletion keeps it for another try.
TEST(CredentialsPlacement, PendingDeletionsAreDeletedOnceAndLiveEntriesKept) {
  const std::string could_not_remove =
      "could not remove the session for https://a.example from the OS secure store: " + test::no_secret_service().text;
  struct Case {
    const char* name;
    Before before;
    std::string recorded_service;
    bool entry;  // the recorded entry is in the store
    bool up;
    bool deletes;  // a deletion is sent
    bool record_stays;
  };
  // A live keyring slot protects its entry only when the record names the same service. Then the
  // record is dropped without a deletion; under another service the recorded entry is a different
  // one and is deleted.
  const Case k_cases[] = {
      {"a gateway now in the file", Before::file, k_service, true, true, true, false},
      {"a gateway no longer signed in", Before::none, k_service, true, true, true, false},
      {"an entry already gone", Before::file, k_service, false, true, true, false},
      {"no Secret Service", Before::file, k_service, true, false, true, true},
      {"a live keyring slot of the same service", Before::keyring, k_service, true, true, false, false},
      {"a keyring slot of another service", Before::keyring, k_other_service, true, true, true, false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::MemorySecretClient store;
    if (c.entry) store.put(c.recorded_service, k_a, session_to_json(session_file()));
    // The live slot's own entry, which no record may take.
    if (c.before == Before::keyring && c.recorded_service != k_service)
      store.put(k_service, k_a, session_to_json(session_new()));
    // Fails the deletion itself; the call is still recorded, which is why the row with no Secret
    // Service expects one.
    if (!c.up) store.fail(Operation::remove, test::no_secret_service());
    Credentials creds = with_slot(std::nullopt, c.before);
    creds.pending_deletions[k_a] = c.recorded_service;

    PendingLeft left = process_pending_deletions(creds);

    std::vector<Call> want_calls;
    // The deletion goes to the service in the record, which need not be the one in the
    // credentials, and waits no longer than k_limit.
    if (c.deletes) want_calls.push_back({Operation::remove, c.recorded_service, k_a, k_limit});
    EXPECT_EQ(store.calls(), want_calls);
    // Changed follows the record and not the store: it is true for the live slot too, where
    // nothing was deleted but the record went.
    EXPECT_EQ(left.changed, !c.record_stays);
    EXPECT_EQ(creds.pending_deletions.contains(k_a), c.record_stays);
    std::map<std::string, std::string> want_failures;
    // A failure does not end the call with an error; it is returned under its gateway, and the
    // record stays.
    if (c.record_stays) want_failures.emplace(k_a, could_not_remove);
    EXPECT_EQ(left.failures, want_failures);
    // The recorded entry survives if no deletion was sent or if it failed. For the live slot of
    // the same service, entry is true and deletes is false, so it stays; for the entry already
    // gone, entry is false and there is nothing to find.
    const bool entry_stays = c.entry && (!c.deletes || !c.up);
    EXPECT_EQ(store.secret(c.recorded_service, k_a).has_value(), entry_stays);
    // In one keyring row this is the recorded entry itself, in the other the separate one put
    // under k_service; neither may be lost.
    if (c.before == Before::keyring) {
      EXPECT_TRUE(store.secret(k_service, k_a)) << "the live slot's entry stays";
    }
  }
}

}  // namespace
}  // namespace velmora
