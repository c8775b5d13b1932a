// The record of secure-store entries waiting to be deleted ("pending_deletions"): written after
// the sessions, in the saved form, read alike by the quick reader (which keeps the fresh path
// quick) and the full one, and ignored where it cannot be read.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "lib/store/credentials.hpp"
#include "lib/store/credentials_quick.hpp"
#include "lib/store/saved_form.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

const std::string k_a = "https://a.example";
const std::string k_b = "https://b.example";

// The record names both gateways with or without sessions, so a pending deletion need not have a
// session beside it. Keys go in with b before a, which leaves the order in the text to the writer.
Credentials with_record(bool sessions) {
  Credentials c;
  if (sessions) {
    c.current = k_b;
    c.sessions[k_b] = Slot{SlotKind::file, Session{"jwt-b", "rt-b", "https://b.example/token", 5, 6}};
    c.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
  }
  c.pending_deletions[k_b] = "velmora";
  c.pending_deletions[k_a] = "velmora (/tmp/h)";
  return c;
}

TEST(PendingDeletions, WrittenInTheSavedFormAndReadAlikeByBothReaders) {
  for (bool sessions : {true, false}) {
    SCOPED_TRACE(sessions ? "with sessions" : "no sessions");
    const Credentials c = with_record(sessions);
    const std::string text = credentials_file_text(c);
    // The writer's layout is the pretty writer's.
    EXPECT_EQ(Json::parse(text).dump(2), text);
    EXPECT_TRUE(is_saved_form(text)) << text;
    auto quick = quick_credentials_text(text);
    ASSERT_TRUE(quick) << "the quick reader stepped aside: " << text;
    EXPECT_EQ(quick->pending_deletions.size(), 2u);
    auto full = read_credentials_text(text);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->pending_deletions, c.pending_deletions);
    EXPECT_EQ(full->sessions.size(), c.sessions.size());

    // open_credentials, which takes the quick reader's view, keeps it for the next save.
    test::TempDir dir;
    test::write_file(dir / "credentials.json", text);
    auto opened = open_credentials(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->pending_deletions, c.pending_deletions);
    // The same text byte for byte after a load and a save, so the sessions and the current gateway
    // must survive open_credentials as well as the record.
    EXPECT_EQ(credentials_file_text(*opened), text);
  }
  // None: nothing is written for it, as before.
  Credentials none = with_record(true);
  // An empty record must leave out the key itself, not just its entries.
  none.pending_deletions.clear();
  EXPECT_EQ(credentials_file_text(none).find("pending_deletions"), std::string::npos);
}

// Each text pairs one good session with a bad record. The quick reader must decline it, and the
// full reader must succeed with that session and an empty record instead of failing the whole
// file.
TEST(PendingDeletions, ARecordThatCannotBeReadIsIgnoredAndTheSessionsKept) {
  const std::string sessions = R"("sessions":{"https://a.example":{"storage":"keyring"}})";
  struct Case {
    const char* name;
    std::string text;
  };
  // The last case puts its entry in the second map: a reader that let the later key win would end
  // up with one pending deletion and fail the check for none.
  const Case k_cases[] = {
      {"not a map", "{" + sessions + R"(,"pending_deletions":["https://a.example"]})"},
      {"a value not a string", "{" + sessions + R"(,"pending_deletions":{"https://a.example":1}})"},
      {"null", "{" + sessions + R"(,"pending_deletions":null})"},
      {"given twice", "{" + sessions + R"(,"pending_deletions":{},"pending_deletions":{"https://a.example":"v"}})"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(quick_credentials_text(c.text)) << "the full reader judges it";
    auto full = read_credentials_text(c.text);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_TRUE(full->pending_deletions.empty());
    EXPECT_EQ(full->sessions.size(), 1u);
  }
}

TEST(PendingDeletions, SavedFormWantsTheRecordAsTheWriterWritesIt) {
  const std::string saved = credentials_file_text(with_record(true));
  // Swaps the two entries by way of a placeholder. Turning b's entry straight into a's would leave
  // two identical strings, and the last step could not tell them apart. The patterns include the
  // values, so the same keys under sessions do not match.
  const std::string out_of_order = test::replaced(
      test::replaced(test::replaced(saved, "\"https://a.example\": \"velmora (/tmp/h)\"", "@A@"),
                     "\"https://b.example\": \"velmora\"", "\"https://a.example\": \"velmora (/tmp/h)\""),
      "@A@", "\"https://b.example\": \"velmora\"");
  ASSERT_NE(out_of_order, saved);
  EXPECT_FALSE(is_saved_form(out_of_order));
  // The same JSON content with one space more: layout counts, not only content and order.
  EXPECT_FALSE(is_saved_form(test::replaced(saved, "\"pending_deletions\": {", "\"pending_deletions\":  {")));
  // The closing quote in the pattern limits it to b's value, since a's goes on with " (/tmp/h)".
  EXPECT_FALSE(is_saved_form(test::replaced(saved, "\"velmora\"", "1")));
}

}  // namespace
}  // namespace velmora
