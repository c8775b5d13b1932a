/*
 * Checks a quick reader of credentials.json against the full reader. Quick reading either yields a
 * view that must agree with what open_credentials holds, or yields nothing, and the file is then
 * left to the full reader. Small helpers build the JSON from lists of members, and most tests
 * write that text into a temporary home, open it both ways and compare; others hand the text
 * straight to quick_credentials_text. The end-to-end tests run `velmora token` on pairs of texts
 * that differ in whether the quick reader takes them, and expect the same status and output.
 */
#include "lib/store/credentials_quick.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/store/credentials.hpp"
#include "lib/store/saved_form.hpp"
#include "lib/store/session.hpp"
#include "support/enroll_support.hpp"
#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, value as JSON text

// Values are JSON text, so a string carries its own quotes and a test can put in text that is not
// valid JSON, such as 01 or tru. A vector keeps the members in the order given, which a map would
// not. The token's life is 1700003600 - 1700000000 = 3600 seconds.
const Members k_file_a = {{"storage", R"("file")"},       {"jwt", R"("jwt-a")"},
                          {"refresh_token", R"("rt-a")"}, {"token_endpoint", R"("https://a.example/token")"},
                          {"issued_at", "1700000000"},    {"expires_at", "1700003600"}};
const Members k_keyring = {{"storage", R"("keyring")"}};

// Nothing is escaped or checked on the way: names and values go in verbatim. A value may therefore
// smuggle in a second member, as `"x","jwt":"y"` given for jwt does. The text starts as a lone
// brace, so a size above 1 means a member is already there and a comma is due; an empty list gives
// {}.
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

// `members` with the value of `name` replaced (or added at the end when it is not there).
Members with(Members members, const std::string& name, const std::string& value) {
  // The list came in by value, so the shared constants stay as they are. A replaced member keeps
  // its place in the order, and the search stops at the first match.
  for (auto& [n, v] : members) {
    if (n == name) {
      v = value;
      return members;
    }
  }
  members.emplace_back(name, value);
  return members;
}

Members without(Members members, const std::string& name) {
  // Removes every member of that name; a name that is not there leaves the list as it was.
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
  return members;
}

// A file whose only slot is `slot`, for https://a.example, which is current.
std::string one_slot(const std::string& slot) {
  // The slot is pasted in as it is and need not be an object: the tests also pass a bare string
  // and null.
  return R"({"current":"https://a.example","sessions":{"https://a.example":)" + slot + "}}";
}

// A depth of 3 gives [[[]]]. Inside a slot the arrays already sit within three objects (the file,
// its sessions, the slot), so 61 arrays reach 64 levels, which the quick reader takes, and 62
// reach 65, which it leaves to the full reader.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A home directory holding the given text as credentials.json. The readers are handed the
// directory, not the file, so path() returns the former. The object has to stay in scope while the
// readers are at work on it.
class QuickHome {
 public:
  explicit QuickHome(const std::string& text) {
    // Opening the credentials also depends on this variable, as the
    // StorageVariableAsOpeningJudgesIt test shows. Unsetting it keeps a value from the surrounding
    // environment out of the comparison.
    m_env.set("VELMORA_STORAGE", std::nullopt);
    test::write_file(m_dir / "credentials.json", text);
  }
  const std::string& path() const { return m_dir.path(); }

 private:
  test::TempDir m_dir;
  test::ScopedEnv m_env;
};

// The quick view of `text` holds what the full reader holds: the same current, the same keys,
// and for each key the same kind of slot and the same session.
void expect_agreement(const std::string& text, size_t want_entries) {
  QuickHome home(text);
  auto quick = quick_credentials(home.path());
  // A failed ASSERT returns from this helper alone, so the caller's loop goes on to its next case.
  ASSERT_TRUE(quick.has_value());
  auto full = open_credentials(home.path());
  ASSERT_TRUE(full.has_value()) << full.error().message;
  // The full reader returns a value even for a file it could not make sense of and reports that in
  // load_problem. Without this check a malformed text could pass as one with no sessions.
  ASSERT_FALSE(full->load_problem.has_value()) << *full->load_problem;
  EXPECT_EQ(quick->path, full->path);
  EXPECT_EQ(quick->current, full->current);
  EXPECT_EQ(quick->entries.size(), want_entries);
  // The quick view lists slots as they stand in the text, so a key written twice gives two entries
  // where the full reader holds one session. Collecting the origins in a set removes the repeats
  // before the counts are compared; want_entries above counts them with the repeats.
  std::set<std::string_view> keys;
  for (const auto& entry : quick->entries) keys.insert(entry.origin);
  EXPECT_EQ(keys.size(), full->sessions.size());
  for (const auto& [gateway, slot] : full->sessions) {
    SCOPED_TRACE(gateway);
    // For a key that appears twice the lookup must give the later entry, as the full reader does.
    // With a keyring slot and a file slot the kind tells them apart; with two file slots the
    // session compared below does.
    const QuickEntry* entry = find_quick_entry(quick->entries, gateway);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, slot.kind);
    // The entry's object is the slot's own JSON text, braces included, which is why it can go to
    // session_from_json unchanged further down.
    EXPECT_TRUE(entry->object.starts_with('{') && entry->object.ends_with('}')) << entry->object;
    // A keyring slot keeps its session outside this file, so its kind is all there is to compare.
    if (slot.kind != SlotKind::file) continue;
    auto loaded = load_session(*full, gateway);
    // Two layers are checked: the outer one says that loading worked, the inner one that there is
    // a session. Both must hold before the double dereference below.
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    auto read = session_from_json(entry->object);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, **loaded);
  }
}

TEST(CredentialsQuickAgree, SameCurrentAndSlotsAsTheFullReader) {
  const std::string a = object_text(k_file_a);
  // Differs from the first slot in both the token and the end time (7200 seconds after issue
  // instead of 3600), so a reader that picked the earlier of two slots for one key would fail the
  // session comparison.
  const std::string a2 = object_text(with(with(k_file_a, "jwt", R"("jwt-a2")"), "expires_at", "1700007200"));
  const std::string k = object_text(k_keyring);
  // Goes through the real writer, credentials_file_text, so that the last case follows whatever
  // layout a save produces. It has one slot of each kind, and the file slot has no refresh token.
  Credentials written;
  written.current = "https://b.example";
  written.sessions["https://a.example"] = Slot{SlotKind::keyring, std::nullopt};
  written.sessions["https://b.example"] =
      Slot{SlotKind::file, Session{"jwt-b", std::nullopt, "https://b.example/token", 5, 6}};
  struct Case {
    const char* name;
    std::string text;
    size_t entries;
  };
  // The number is the count of slots in the text, repeats included: in the case of two file slots
  // for one key it is 3, for two distinct keys. 18446744073709551615 is 2^64 - 1, the largest
  // value an unsigned 64-bit time can hold. The literals with \xBC followed by "cher" are split in
  // two because a hex escape takes in every hex digit after it, and c is one.
  const Case k_cases[] = {
      {"empty object", "{}", 0},
      {"all four kinds of whitespace", " \t\r\n{ \t\r\n}\r\n\t ", 0},
      {"current alone", R"({"current":"https://a.example"})", 0},
      {"null current and no sessions", R"({"current":null,"sessions":{}})", 0},
      {"one file slot", one_slot(a), 1},
      {"without refresh token", one_slot(object_text(without(k_file_a, "refresh_token"))), 1},
      {"null refresh token", one_slot(object_text(with(k_file_a, "refresh_token", "null"))), 1},
      {"keyring slot", one_slot(k), 1},
      {"current after the sessions",
       R"({"sessions":{"https://a.example":)" + a + R"(,"https://k.example":)" + k +
           R"(},"current":"https://k.example"})",
       2},
      {"a key twice, the later file slot counts",
       R"({"sessions":{"https://a.example":)" + k + R"(,"https://a.example":)" + a + "}}", 2},
      {"a key twice, the later keyring slot counts",
       R"({"sessions":{"https://a.example":)" + a + R"(,"https://a.example":)" + k + "}}", 2},
      {"a key twice, the later of two file slots counts",
       R"({"sessions":{"https://a.example":)" + a + R"(,"https://b.example":)" + k + R"(,"https://a.example":)" + a2 +
           "}}",
       3},
      {"members in any order among unknown ones of every kind",
       one_slot(object_text({{"note", R"({"list":[1,-2,3.25,-0,0.5,true,false,null,"x",[],{}]})"},
                             {"expires_at", "1700003600"},
                             {"issued_at", "1700000000"},
                             {"token_endpoint", R"("https://a.example/token")"},
                             {"jwt", R"("jwt-a")"},
                             {"storage", R"("file")"},
                             {"other", "\"\xC3\xBC\""}})),
       1},
      {"unknown members of a keyring slot",
       one_slot(object_text(with(with(k_keyring, "comment", R"("kept elsewhere")"), "n", "[1, 2]"))), 1},
      {"the extreme times",
       one_slot(object_text(with(with(k_file_a, "issued_at", "0"), "expires_at", "18446744073709551615"))), 1},
      {"UTF-8 and DEL in strings",
       "{\"current\":\"https://b\xC3\xBC"
       "cher.example\",\"sessions\":{\"https://b\xC3\xBC"
       "cher.example\":" +
           object_text(with(k_file_a, "jwt", "\"j\x7F\xE2\x82\xAC\xF0\x9D\x84\x9E\"")) + "}}",
       1},
      {"nesting up to the limit", one_slot(object_text(with(k_file_a, "deep", nested_arrays(61)))), 1},
      {"the file as the tool writes it", credentials_file_text(written), 2},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    expect_agreement(c.text, c.entries);
  }
}

// Slots laid out as a save writes them are read by comparing their fixed text; one that
// departs from that layout anywhere is read member by member, with the same outcome.
TEST(CredentialsQuickAgree, SlotsNearTheSavedLayout) {
  // Both kinds of slot are present, so every accepted case below must show two entries. The times
  // 1 and 2 are short enough to be edited by plain text replacement.
  Credentials written;
  written.current = "https://a.example";
  written.sessions["https://a.example"] =
      Slot{SlotKind::file, Session{"jwt-a", "rt-a", "https://a.example/token", 1, 2}};
  written.sessions["https://k.example"] = Slot{SlotKind::keyring, std::nullopt};
  const std::string saved = credentials_file_text(written);
  // Each case edits the same saved text, so departures do not add up from one case to the next.
  // The replacements have to match the writer's spacing and line breaks exactly, so a change to
  // the saved layout means changing them too.
  auto edit = [&](std::string_view from, std::string_view to) { return test::replaced(saved, from, to); };
  struct Case {
    const char* name;
    std::string text;
    bool quick_accepts;
  };
  const Case k_cases[] = {
      {"as saved", saved, true},
      {"a null refresh token", edit("\"rt-a\"", "null"), true},
      {"no refresh token", edit(",\n      \"refresh_token\": \"rt-a\"", ""), true},
      {"a member after the last", edit("\"expires_at\": 2", "\"expires_at\": 2,\n      \"note\": [1]"), true},
      {"a member after a keyring slot's storage", edit("\"keyring\"", "\"keyring\",\n      \"note\": {}"), true},
      {"one more space", edit("\"issued_at\": 1", "\"issued_at\":  1"), true},
      {"UTF-8 in the token", edit("jwt-a", "jwt-\xC3\xBC"), true},
      {"the storage member later",
       edit("\"storage\": \"file\",\n      \"jwt\": \"jwt-a\"", "\"jwt\": \"jwt-a\",\n      \"storage\": \"file\""),
       true},
      {"the storage member twice", edit("\"jwt\": \"jwt-a\"", "\"storage\": \"file\""), false},
      {"another kind of storage", edit("\"storage\": \"file\"", "\"storage\": \"disk\""), false},
      {"an escape in the token", edit("jwt-a", "jwt-\\u0061"), false},
      {"malformed UTF-8 in the token", edit("jwt-a", "jwt-\xC3"), false},
      {"a leading zero", edit("\"issued_at\": 1", "\"issued_at\": 01"), false},
      {"a fraction", edit("\"expires_at\": 2", "\"expires_at\": 2.5"), false},
      {"beyond 64 bits", edit("\"expires_at\": 2", "\"expires_at\": 18446744073709551616"), false},
      {"a token that is not a string", edit("\"jwt-a\"", "5"), false},
      {"no token", edit(",\n      \"jwt\": \"jwt-a\"", ""), false},
      {"cut inside the slot", saved.substr(0, saved.find("\"issued_at\"")), false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Works on text in memory, without a file. This ASSERT stands in the test body, so a wrong
    // verdict ends the whole test, unlike one inside expect_agreement.
    ASSERT_EQ(quick_credentials_text(c.text).has_value(), c.quick_accepts) << c.text;
    if (c.quick_accepts) expect_agreement(c.text, 2);
  }
}

TEST(CredentialsQuickBail, LeavesToTheFullReaderWhatItIsUnsureOf) {
  // What the full reader makes of each text: the quick reader is only ever stricter.
  enum class Full { accepts, load_problem, fails };
  const std::string slot_a = object_text(k_file_a);
  struct Case {
    const char* name;
    std::string text;
    Full full;
  };
  // The NUL case passes the length 3, since a string built from the bare literal would end at the
  // NUL and be the acceptable {}. A 1 with 400 zeros is beyond the largest double, about 1.8e308,
  // while one with 150 zeros fits. An exponent is fine for the full reader in an unknown member
  // but not in expires_at, which must be a plain unsigned integer. In a keyring slot the full
  // reader overlooks a jwt that is a number or comes twice; the quick reader still steps aside.
  const Case k_cases[] = {
      {"empty file", "", Full::load_problem},
      {"byte order mark", "\xEF\xBB\xBF{}", Full::load_problem},
      {"not JSON", "not json", Full::load_problem},
      {"a top-level array", "[]", Full::load_problem},
      {"trailing characters", "{} x", Full::load_problem},
      {"two objects", "{}{}", Full::load_problem},
      {"NUL after the object", std::string("{}\0", 3), Full::load_problem},
      {"unterminated object", R"({"current":null)", Full::load_problem},
      {"unterminated string", R"({"current":"https://a.example)", Full::load_problem},
      {"missing comma", R"({"current":null "sessions":{}})", Full::load_problem},
      {"trailing comma", R"({"current":null,})", Full::load_problem},
      {"missing colon", R"({"current" null})", Full::load_problem},
      {"another top-level member", R"({"version":1,"sessions":{}})", Full::accepts},
      {"current twice", R"({"current":"https://a.example","current":"https://b.example"})", Full::load_problem},
      {"sessions twice", R"({"sessions":{},"sessions":{}})", Full::load_problem},
      {"current a number", R"({"current":5})", Full::load_problem},
      {"current an object", R"({"current":{}})", Full::load_problem},
      {"sessions null", R"({"sessions":null})", Full::load_problem},
      {"sessions an array", R"({"sessions":[]})", Full::load_problem},
      {"a slot that is a string", one_slot(R"("keyring")"), Full::load_problem},
      {"a slot that is null", one_slot("null"), Full::load_problem},
      {"a slot without storage", one_slot(object_text(without(k_file_a, "storage"))), Full::load_problem},
      {"storage Keyring", one_slot(R"({"storage":"Keyring"})"), Full::load_problem},
      {"storage a number", one_slot(R"({"storage":1})"), Full::load_problem},
      {"storage twice", one_slot(R"({"storage":"keyring","storage":"keyring"})"), Full::load_problem},
      {"jwt twice in a file slot", one_slot(object_text(with(k_file_a, "jwt", R"("x","jwt":"y")"))),
       Full::load_problem},
      {"jwt twice in a keyring slot", one_slot(R"({"storage":"keyring","jwt":"x","jwt":"y"})"), Full::accepts},
      {"a keyring slot's jwt a number", one_slot(R"({"storage":"keyring","jwt":5})"), Full::accepts},
      {"file slot without jwt", one_slot(object_text(without(k_file_a, "jwt"))), Full::load_problem},
      {"file slot without token_endpoint", one_slot(object_text(without(k_file_a, "token_endpoint"))),
       Full::load_problem},
      {"file slot without issued_at", one_slot(object_text(without(k_file_a, "issued_at"))), Full::load_problem},
      {"file slot without expires_at", one_slot(object_text(without(k_file_a, "expires_at"))), Full::load_problem},
      {"jwt a number", one_slot(object_text(with(k_file_a, "jwt", "5"))), Full::load_problem},
      {"token_endpoint null", one_slot(object_text(with(k_file_a, "token_endpoint", "null"))), Full::load_problem},
      {"refresh_token a number", one_slot(object_text(with(k_file_a, "refresh_token", "5"))), Full::load_problem},
      {"issued_at a string", one_slot(object_text(with(k_file_a, "issued_at", R"("1700000000")"))), Full::load_problem},
      {"expires_at 1.5", one_slot(object_text(with(k_file_a, "expires_at", "1.5"))), Full::load_problem},
      {"expires_at 1.0", one_slot(object_text(with(k_file_a, "expires_at", "1.0"))), Full::load_problem},
      {"expires_at -1", one_slot(object_text(with(k_file_a, "expires_at", "-1"))), Full::load_problem},
      {"expires_at -0", one_slot(object_text(with(k_file_a, "expires_at", "-0"))), Full::load_problem},
      {"expires_at 2^64", one_slot(object_text(with(k_file_a, "expires_at", "18446744073709551616"))),
       Full::load_problem},
      {"expires_at 1e3", one_slot(object_text(with(k_file_a, "expires_at", "1e3"))), Full::load_problem},
      {"expires_at with a leading zero", one_slot(object_text(with(k_file_a, "expires_at", "01700003600"))),
       Full::load_problem},
      {"expires_at +1", one_slot(object_text(with(k_file_a, "expires_at", "+1"))), Full::load_problem},
      {"an escaped slash in the jwt", one_slot(object_text(with(k_file_a, "jwt", R"("a\/b")"))), Full::accepts},
      {"a \\u escape in the origin", R"({"sessions":{"https://a\u002eexample":)" + slot_a + "}}", Full::accepts},
      {"an escape in an unknown member", one_slot(object_text(with(k_file_a, "note", R"("\n")"))), Full::accepts},
      {"an invalid escape", one_slot(object_text(with(k_file_a, "note", R"("\x")"))), Full::load_problem},
      {"a raw tab in a string", one_slot(object_text(with(k_file_a, "note", "\"a\tb\""))), Full::load_problem},
      {"an exponent", one_slot(object_text(with(k_file_a, "n", "1e3"))), Full::accepts},
      {"a number too large for a double", one_slot(object_text(with(k_file_a, "n", "1" + std::string(400, '0')))),
       Full::load_problem},
      {"a long number", one_slot(object_text(with(k_file_a, "n", "1" + std::string(150, '0')))), Full::accepts},
      {"a leading plus", one_slot(object_text(with(k_file_a, "n", "+1"))), Full::load_problem},
      {"a leading zero", one_slot(object_text(with(k_file_a, "n", "01"))), Full::load_problem},
      {"a lone minus", one_slot(object_text(with(k_file_a, "n", "-"))), Full::load_problem},
      {"no digit after the point", one_slot(object_text(with(k_file_a, "n", "1."))), Full::load_problem},
      {"no digit before the point", one_slot(object_text(with(k_file_a, "n", ".5"))), Full::load_problem},
      {"a broken literal", one_slot(object_text(with(k_file_a, "n", "tru"))), Full::load_problem},
      {"nesting past the quick limit", one_slot(object_text(with(k_file_a, "deep", nested_arrays(62)))), Full::accepts},
      {"nesting past the full limit", one_slot(object_text(with(k_file_a, "deep", nested_arrays(130)))),
       Full::load_problem},
      {"a byte that is not UTF-8", one_slot(object_text(with(k_file_a, "note", "\"\xFF\""))), Full::fails},
      {"an encoded surrogate", one_slot(object_text(with(k_file_a, "note", "\"\xED\xA0\x80\""))), Full::fails},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    QuickHome home(c.text);
    EXPECT_FALSE(quick_credentials(home.path()).has_value());
    auto full = open_credentials(home.path());
    // With no value there is no load_problem to look at, so this outcome is settled before the
    // value is used.
    if (c.full == Full::fails) {
      EXPECT_FALSE(full.has_value());
      continue;
    }
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->load_problem.has_value(), c.full == Full::load_problem);
  }
}

// The view is the file mapped into memory. A file truncated in place under it (no save of ours
// does that, but another program may) must not crash the run: what is read past the new end is
// zeros, and the view says it is no longer the file.
TEST(CredentialsQuickMapping, FileTruncatedUnderTheViewIsNoticedNotFatal) {
  // A slot with its key takes about 170 bytes, so 2000 of them come to over 300,000 bytes. The
  // last slot then lies many memory pages into the file, well away from its start.
  std::string sessions;
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) sessions += ",";
    sessions += fmt::format(R"("https://gw{}.example":{})", i, object_text(k_file_a));
  }
  QuickHome home(R"({"current":"https://gw1999.example","sessions":{)" + sessions + "}}");
  auto quick = quick_credentials(home.path());
  ASSERT_TRUE(quick.has_value());
  // Shows that the view starts out intact, so the false at the end can be put down to the
  // truncation.
  EXPECT_TRUE(quick->intact());
  const QuickEntry* last = find_quick_entry(quick->entries, "https://gw1999.example");
  ASSERT_NE(last, nullptr);
  // The slot reads well before the file is cut, so the failure of the second read is due to the
  // cut and not to the text.
  ASSERT_TRUE(session_from_json(last->object).has_value());

  // Touching a mapped page that lies wholly past the end of its file raises SIGBUS, which by
  // default ends the process. Cutting to 0 bytes puts all of the view's pages in that state while
  // the view is still held.
  ASSERT_EQ(::truncate((std::filesystem::path(home.path()) / "credentials.json").c_str(), 0), 0);
  // Reading the slot again reaches the pages past the new end.
  auto reread = session_from_json(last->object);
  EXPECT_FALSE(reread.has_value());
  // Asked after the read on purpose: an answer obtained beforehand would say nothing of a cut that
  // came in between.
  EXPECT_FALSE(quick->intact());
}

// A missing file is no error to the full reader, which opens without a load problem. An empty file
// is different: there it does report one.
TEST(CredentialsQuickBail, MissingFileIsLeftToTheFullReader) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("VELMORA_STORAGE", std::nullopt);
  EXPECT_FALSE(quick_credentials(home.path()).has_value());
  auto full = open_credentials(home.path());
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->load_problem.has_value());
}

TEST(CredentialsQuickBail, StorageVariableAsOpeningJudgesIt) {
  struct Case {
    const char* name;
    // No value means the variable is unset, which is a different case from its being set to an
    // empty string.
    std::optional<std::string> value;
  };
  const Case k_cases[] = {
      {"unset", std::nullopt}, {"empty", ""},          {"keyring", "keyring"},  {"file", "file"},
      {"not UTF-8", "\xFF"},   {"Keyring", "Keyring"}, {"space file", " file"},
  };
  test::TempDir home;
  test::write_file(home / "credentials.json", one_slot(object_text(k_file_a)));
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("VELMORA_STORAGE", c.value);
    // The test does not spell out which values are allowed. It asks that the quick reader give a
    // view exactly when opening succeeds, so a new storage value needs no new expectation here,
    // just a new row.
    EXPECT_EQ(quick_credentials(home.path()).has_value(), open_credentials(home.path()).has_value());
  }
}

TEST(CredentialsQuickText, ChecksUtf8InStringsOnItsOwn) {
  struct Case {
    const char* name;
    std::string note;
    bool accepted;
  };
  // The refused sequences break different rules of UTF-8. C0 AF spells "/" in two bytes where one
  // is enough, ED A0 80 would be the surrogate U+D800, E2 82 lacks its third byte, and F4 90 80 80
  // would be U+110000, one past the last code point.
  const Case k_cases[] = {
      {"two-byte", "\xC3\xBC", true},
      {"four-byte", "\xF0\x9D\x84\x9E", true},
      {"lone continuation", "\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"cut short", "\xE2\x82", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    const std::string text = one_slot(object_text(with(k_file_a, "note", "\"" + c.note + "\"")));
    EXPECT_EQ(quick_credentials_text(text).has_value(), c.accepted);
  }
  // Outside a string no such byte is taken, well-formed or not: the text the scanner accepts
  // is UTF-8 without a pass of its own.
  const std::string text = one_slot(object_text(k_file_a));
  // The odd bytes are tried before the text, after it, and just inside the opening brace, which
  // substr(1) drops so that it can be put back in front of them. C2 A0 is a no-break space, which
  // JSON does not count as whitespace.
  for (const std::string odd : {"\xC2\xA0", "\xFF", "\xC3\xBC"}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(quick_credentials_text(odd + text).has_value());
    EXPECT_FALSE(quick_credentials_text(text + odd).has_value());
    EXPECT_FALSE(quick_credentials_text("{" + odd + text.substr(1)).has_value());
  }
}

// --- through `velmora token` -----------------------------------------------------------------

test::RunResult token_run(const std::string& text, const std::vector<std::string>& args) {
  // Each run gets a home of its own, so nothing that one run writes there can reach the next.
  test::TempDir home;
  std::filesystem::create_directories(test::velmora_home(home));
  test::write_file(test::credentials_path(home), text);
  return test::run_velmora(args, test::file_store_run(home));
}

// A file slot for https://gw.example whose token has two hours left.
Members fresh_gateway_slot(const std::string& jwt) {
  // The times are taken from the clock because the program started by the test judges the session
  // by the present time; the fixed times of k_file_a would make it long expired. The token goes
  // between quotes unescaped, which suits a JWT, whose characters need no escaping in JSON.
  const uint64_t now = test::unix_now();
  return {{"storage", R"("file")"},
          {"jwt", "\"" + jwt + "\""},
          {"refresh_token", R"("rt")"},
          {"token_endpoint", R"("https://gw.example/token")"},
          {"issued_at", std::to_string(now - 100)},
          {"expires_at", std::to_string(now + 7200)}};
}

// The extra text lands between two members, so it has to bring its own trailing comma, as
// `"version":1,` does.
std::string gateway_file(const Members& slot, const std::string& extra = "") {
  return R"({"current":"https://gw.example",)" + extra + R"("sessions":{"https://gw.example":)" + object_text(slot) +
         "}}";
}

TEST(CredentialsQuickEndToEnd, TokenIsTheSameWhereTheQuickReaderStepsAside) {
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  // The escaped form below takes jwt[0] and jwt.substr(1), and the latter throws on an empty
  // string.
  ASSERT_FALSE(jwt.empty());
  const Members slot = fresh_gateway_slot(jwt);
  // The same token with its first character written as a \u escape.
  const std::string escaped_first = fmt::format("\"\\u{:04x}{}\"", static_cast<int>(jwt[0]), jwt.substr(1));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case k_cases[] = {
      {"read quickly", gateway_file(slot)},
      {"an escape in the jwt", gateway_file(with(slot, "jwt", escaped_first))},
      {"escaped slashes in the endpoint",
       gateway_file(with(slot, "token_endpoint", R"("https:\/\/gw.example\/token")"))},
      {"another top-level member", gateway_file(slot, R"("version":1,)")},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::RunResult r = token_run(c.text, {"token"});
    EXPECT_EQ(r.status, 0);
    // The expected output is the plain token in every case, so an escape in the file must have
    // been decoded before printing.
    EXPECT_EQ(r.out, jwt + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CredentialsQuickEndToEnd, FailuresAreTheSameWhereTheQuickReaderStepsAside) {
  const uint64_t now = test::unix_now();
  // This session was issued an hour ago and has 60 seconds left. That is close enough to its end
  // to count as due, and without a refresh token it cannot be renewed, so the run reports it as
  // ended.
  const Members ended_without_refresh =
      without(with(with(fresh_gateway_slot("j"), "issued_at", std::to_string(now - 3600)), "expires_at",
                   std::to_string(now + 60)),
              "refresh_token");
  struct Case {
    const char* name;
    std::string quick_text;  // read quickly
    std::vector<std::string> args;
    std::string err;
    bool whole;  // `err` is the whole of standard error, not only how it starts
  };
  const Case k_cases[] = {
      {"no slot for the gateway named",
       R"({"sessions":{}})",
       {"token", "--gateway", "https://other.example"},
       "velmora: not signed in to https://other.example \u2014 run: velmora login https://other.example\n",
       true},
      {"no current and no gateway named",
       "{}",
       {"token"},
       "velmora: not signed in \u2014 run: velmora login <gateway-url>\n",
       true},
      {"a due session without refresh token, which goes the full way",
       gateway_file(ended_without_refresh),
       {"token"},
       "velmora: the session for https://gw.example has ended and had no refresh token \u2014 run: velmora login "
       "https://gw.example\n",
       true},
      // The run has no session bus.
      {"a keyring slot whose store cannot be opened",
       gateway_file(k_keyring),
       {"token"},
       "velmora: the session for https://gw.example is in the OS secure store, which could not be opened: ",
       false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // This check and its counterpart below make sure that the two runs really start on different
    // ways through the program. If both texts were read alike, equal results would prove nothing.
    ASSERT_TRUE(quick_credentials_text(c.quick_text).has_value());
    // The same content with a member the quick reader does not know.
    const std::string rest = c.quick_text.substr(1);
    // For {} the rest is a lone closing brace and the text becomes {"version":1}; a comma there
    // would be a trailing one and make the file malformed. For {"sessions":{}} the comma is
    // needed, giving {"version":1,"sessions":{}}.
    const std::string full_text = R"({"version":1)" + std::string(rest.starts_with('}') ? "" : ",") + rest;
    ASSERT_FALSE(quick_credentials_text(full_text).has_value());
    test::RunResult quick = token_run(c.quick_text, c.args);
    test::RunResult full = token_run(full_text, c.args);
    EXPECT_EQ(quick.status, 1);
    EXPECT_EQ(quick.out, "");
    if (c.whole)
      EXPECT_EQ(quick.err, c.err);
    else
      EXPECT_TRUE(quick.err.starts_with(c.err)) << quick.err;
    EXPECT_EQ(full.status, quick.status);
    EXPECT_EQ(full.out, quick.out);
    // Compared with the quick run rather than with the table, so the part of the message that the
    // table leaves open in the keyring case must match as well.
    EXPECT_EQ(full.err, quick.err);
  }
}

TEST(CredentialsQuickEndToEnd, KeyringSessionComesFromTheSecureStoreEitherWay) {
  if (!test::test_bus_address())
    GTEST_SKIP() << "this run has no private Secret Service (run under scripts/with-keyring)";
  const std::string jwt = test::make_jwt_for_email("dev@example.com");
  const uint64_t now = test::unix_now();
  // The file in this test has a keyring slot without any session data, so the token printed can
  // only have come from this record in the secure store.
  const std::string record = test::session_record(jwt, "rt", "https://gw.example/token", now - 100, now + 7200).dump();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case k_cases[] = {
      {"read quickly", gateway_file(k_keyring)},
      {"another top-level member", gateway_file(k_keyring, R"("version":1,)")},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const std::string velmora_home = home / "velmora";
    // The service name is derived from the home path, so it must be worked out from the same path
    // that the run receives as VELMORA_HOME, or the program would look for the session under
    // another name.
    const std::string service = test::keyring_service(velmora_home);
    ASSERT_TRUE(test::keyring_store(service, "https://gw.example", record));
    test::write_credentials(velmora_home, c.text);
    test::RunResult r = test::run_velmora(
        {"token"}, test::run_options(home.path(), {{"VELMORA_HOME", velmora_home}}, /*with_bus=*/true));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, jwt + "\n");
    EXPECT_EQ(r.err, "");
    // The secure store is not part of the temporary directory, so the record has to be removed by
    // hand before the next case.
    EXPECT_TRUE(test::keyring_clear(service, "https://gw.example"));
  }
}

}  // namespace
}  // namespace velmora
