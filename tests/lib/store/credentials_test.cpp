/*
 * Checks how sign-in sessions are found, stored, rewritten and removed, both in a JSON credentials
 * file and in the operating system's secure store. A test builds a Credentials value, by opening a
 * temporary home directory or by hand, changes it in memory with calls such as store_session or
 * remove_session, and where the disk matters calls save_credentials and compares bytes, permission
 * bits or a second open. Expected errors are compared as text, because the messages are part of
 * the behaviour under test. Environment variables steer the home directory and the storage mode,
 * so they are set through scoped objects before the call that reads them. Tests of the secure
 * store come in two groups, one for a process where the store fails and one for a run with a
 * private store service.
 */
#include "lib/store/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "lib/os/fs.hpp"
#include "lib/os/home.hpp"
#include "lib/store/credentials_save.hpp"
#include "lib/store/saved_form.hpp"
#include "lib/store/secure_store.hpp"
#include "support/keyring.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

// Keeps the permission bits together with setuid, setgid and sticky, so a comparison with 0600 or
// 0700 also fails when one of those is set. A path that can't be examined gives 0, which matches
// none of the modes expected below.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The fields are the token, the optional refresh token, the token endpoint, and the issue and
// expiry times in seconds. The two sessions differ in each field, and session_b has no refresh
// token, so a mix-up or a wrongly written optional member shows in a comparison.
Session session_a() { return {"jwt-a", "refresh-a", "https://a.example/token", 1700000000, 1700003600}; }
Session session_b() { return {"jwt-b", std::nullopt, "https://b.example/token", 1700000100, 1700000200}; }

// The three keys sort as a, b, c. Tests of file layout, of the key that becomes current and of
// where a sweep stops rely on that order.
const std::string k_a = "https://a.example";
const std::string k_b = "https://b.example";
const std::string k_c = "https://c.example";

// A function that returns a value can't use the ASSERT macros, so a failed open is recorded with
// EXPECT and an empty Credentials is returned to let the caller go on. The error is read only when
// the check fails, because the message after the macro isn't evaluated otherwise.
Credentials open_or_fail(const std::string& home) {
  auto c = open_credentials(home);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c ? *c : Credentials{};
}

// --- home directory and storage mode ---------------------------------------------------------

TEST(CredentialsHome, FollowsTheVariablesInOrder) {
  using V = std::optional<std::string>;
  // An absent value stands for an unset variable and an empty string for one that is set but
  // empty; the rows for HOME expect different results for the two.
  struct Case {
    const char* name;
    V velmora_home, xdg, home;
    std::string want;
  };
  // VELMORA_HOME is taken byte for byte, so "/srv/h/" keeps its slash and bytes that are not UTF-8
  // survive. The other two are joined with a suffix without doubling the slash: "/x/" gives
  // "/x/velmora". Empty values of the first two are skipped, while an empty HOME is used as it is
  // and gives the relative ".config/velmora".
  const Case k_cases[] = {
      {"VELMORA_HOME unchanged", "/srv/h/", "/x", "/home/u", "/srv/h/"},
      {"VELMORA_HOME raw bytes", "/tmp/\xff\xfe", std::nullopt, "/home/u", "/tmp/\xff\xfe"},
      {"empty VELMORA_HOME ignored", "", "/x", "/home/u", "/x/velmora"},
      {"XDG_CONFIG_HOME", std::nullopt, "/x/", "/home/u", "/x/velmora"},
      {"empty XDG_CONFIG_HOME ignored", "", "", "/home/u", "/home/u/.config/velmora"},
      {"HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/velmora"},
      {"HOME empty", std::nullopt, std::nullopt, "", ".config/velmora"},
      {"HOME unset", std::nullopt, std::nullopt, std::nullopt, "./.config/velmora"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set for each row, including the absent ones, so a value from the
    // environment the tests run in can't decide the result.
    test::ScopedEnv a("VELMORA_HOME", c.velmora_home), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(home_dir(), c.want);
  }
}

TEST(CredentialsMode, ReadFromVelmoraStorageAtEveryOpen) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool accepted;                 // false: opening fails with the setting's message
    std::optional<SlotKind> mode;  // where new sessions go, when accepted
  };
  const auto keyring = SlotKind::keyring, file = SlotKind::file;
  // The match is exact in case and whitespace. A value that is not UTF-8 counts as unset instead
  // of being refused, so "file\xff" opens with no mode, while "file\n" is an error.
  const Case k_cases[] = {
      {"unset", std::nullopt, true, std::nullopt},
      {"empty", "", true, std::nullopt},
      {"not UTF-8", "file\xff", true, std::nullopt},
      {"keyring", "keyring", true, keyring},
      {"file", "file", true, file},
      {"capital letter", "Keyring", false, std::nullopt},
      {"leading space", " file", false, std::nullopt},
      {"trailing newline", "file\n", false, std::nullopt},
      {"other word", "memory", false, std::nullopt},
  };
  test::TempDir dir;
  // A directory in place of the file: any read fails, so a failure naming the variable shows
  // that the value is checked before the file is touched.
  std::filesystem::create_directory(dir / "credentials.json");
  // In this pass both kinds of row fail, and the message tells them apart: an accepted setting
  // gets as far as the read error of the directory, a refused one stops earlier with the
  // variable's name.
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv storage("VELMORA_STORAGE", c.value);
    auto opened = open_credentials(dir.path());
    if (c.accepted) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message, os_error_text(dir / "credentials.json", EISDIR));
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    // The value is quoted in the message as it was given, newline and spaces included. The
    // dereference relies on refused rows having a value, which holds because unset is an accepted
    // row.
    EXPECT_EQ(opened.error(),
              (Error{ErrorKind::failure, fmt::format("VELMORA_STORAGE={}: expected keyring or file", *c.value)}));
  }
  // The second pass covers the accepted rows alone, now with an empty directory, so that the open
  // succeeds and the resulting mode can be looked at.
  for (const auto& c : k_cases) {
    if (!c.accepted) continue;
    SCOPED_TRACE(c.name);
    test::ScopedEnv storage("VELMORA_STORAGE", c.value);
    test::TempDir empty;
    EXPECT_EQ(open_or_fail(empty.path()).mode, c.mode);
  }
}

// --- reading the file ------------------------------------------------------------------------

TEST(CredentialsOpen, NoFileNoDirectoryIsEmpty) {
  test::TempDir dir;
  // The variable names a different directory from the one that is opened. This shows that the
  // service name follows VELMORA_HOME, while the file path follows the argument of
  // open_credentials.
  test::ScopedEnv home("VELMORA_HOME", dir / "h");
  auto c = open_or_fail(dir / "missing/home");
  EXPECT_EQ(c.path, dir / "missing/home/credentials.json");
  EXPECT_EQ(c.service, service_name());
  EXPECT_EQ(c.service, "velmora (" + (dir / "h") + ")");
  EXPECT_FALSE(c.current);
  EXPECT_TRUE(c.sessions.empty());
  EXPECT_FALSE(c.load_problem);
  // Opening must not create anything: not even the first missing parent directory appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CredentialsOpen, ReadErrorsFailTheOpen) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "directory");
  std::filesystem::create_directory(dir / "directory/credentials.json");
  std::filesystem::create_directory(dir / "latin1");
  // The byte 0xe9 starts a three-byte sequence in UTF-8, and the quote that follows it can't
  // continue one, so the text is invalid although it would be well-formed JSON in Latin-1.
  test::write_file(dir / "latin1/credentials.json", "{\"current\": \"caf\xe9\"}");
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // Unlike malformed JSON, which is kept in load_problem, these two conditions make the open
  // itself fail. The system error is spelled out here with its number, so the wording is pinned
  // independently of os_error_text.
  const Case k_cases[] = {
      {"a directory in its place", dir / "directory",
       dir / "directory/credentials.json" + ": Is a directory (os error 21)"},
      {"not UTF-8", dir / "latin1", dir / "latin1/credentials.json" + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_credentials(c.home);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), (Error{ErrorKind::failure, c.want}));
  }
}

TEST(CredentialsOpen, FileFormatsAndTheirMessages) {
  using Kinds = std::vector<std::pair<std::string, SlotKind>>;
  // The defaults describe a file that yields nothing, which is also what a malformed file must
  // yield: no current gateway and no slots, even if part of the text was good.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> problem;  // nullopt: the file is valid
    std::optional<std::string> current = std::nullopt;
    Kinds slots = {};
  };
  const std::string file_slot_a =
      R"({"storage": "file", "jwt": "jwt-a", "refresh_token": "refresh-a",
          "token_endpoint": "https://a.example/token", "issued_at": 1700000000, "expires_at": 1700003600})";
  // Unknown members are skipped, even when they repeat inside a skipped value or a keyring slot. A
  // gateway that appears twice is accepted and the later one wins, but a repeated current,
  // sessions, storage or jwt is an error. Its column is that of the closing quote of the second
  // name: one space and the nine characters of "current" in quotes give column 10. Texts that are
  // not JSON must pass on the message of read_json unchanged.
  const Case k_cases[] = {
      {"empty object", "{}", std::nullopt},
      {"whitespace around", " \t\r\n{\"sessions\": {}}\n\n", std::nullopt},
      {"current null", R"({"current": null})", std::nullopt},
      {"other top-level members ignored",
       R"({"version": 3, "current": "https://a.example", "x": {"current": 1, "current": 2}})", std::nullopt, k_a},
      {"keyring slot with other members",
       R"({"sessions": {"https://a.example": {"jwt": 5, "storage": "keyring", "jwt": 6}}})",
       std::nullopt,
       std::nullopt,
       {{k_a, SlotKind::keyring}}},
      {"both kinds",
       R"({"current": "https://b.example", "sessions": {"https://b.example": {"storage": "keyring"}, "https://a.example": )" +
           file_slot_a + "}}",
       std::nullopt,
       k_b,
       {{k_a, SlotKind::file}, {k_b, SlotKind::keyring}}},
      {"gateway twice: the later counts",
       R"({"sessions": {"https://a.example": {"storage": "keyring"}, "https://a.example": )" + file_slot_a + "}}",
       std::nullopt,
       std::nullopt,
       {{k_a, SlotKind::file}}},
      {"not JSON", "velmora", read_json("velmora").error().message},
      {"second value after the object", "{} {}", read_json("{} {}").error().message},
      {"empty text", "", read_json("").error().message},
      {"not an object", "[]", json_type_mismatch(Json::array(), "a map")},
      {"current not a string", R"({"current": 5})", json_type_mismatch(Json(5u), "a string")},
      {"sessions not an object", R"({"sessions": ["https://a.example"]})",
       json_type_mismatch(Json::array({"https://a.example"}), "a map")},
      {"sessions null", R"({"sessions": null})", json_type_mismatch(Json(nullptr), "a map")},
      {"slot not an object", R"({"sessions": {"https://a.example": "keyring"}})",
       json_type_mismatch(Json("keyring"), "a map")},
      {"storage Keyring", R"({"sessions": {"https://a.example": {"storage": "Keyring"}}})",
       "unknown variant `Keyring`, expected `keyring` or `file`"},
      {"storage missing", R"({"sessions": {"https://a.example": {"jwt": "x"}}})", "missing field `storage`"},
      {"storage not a string", R"({"sessions": {"https://a.example": {"storage": true}}})",
       json_type_mismatch(Json(true), "a string")},
      {"current twice", "{\"current\": \"https://a.example\",\n \"current\": \"https://b.example\"}",
       "duplicate field `current` at line 2 column 10"},
      {"sessions twice", "{\"sessions\": {},\n\"sessions\": {}}", "duplicate field `sessions` at line 2 column 10"},
      {"storage twice",
       "{\"sessions\": {\"https://a.example\": {\"storage\": \"keyring\",\n  \"storage\": \"keyring\"}}}",
       "duplicate field `storage` at line 2 column 11"},
      {"file slot without jwt",
       R"({"sessions": {"https://a.example": {"storage": "file", "token_endpoint": "https://a.example/token", "issued_at": 1, "expires_at": 2}}})",
       "missing field `jwt`"},
      {"file slot with jwt twice",
       "{\"sessions\": {\"https://a.example\": " + file_slot_a.substr(0, file_slot_a.size() - 1) +
           ",\n\"jwt\": \"jwt-again\"}}}",
       "duplicate field `jwt` at line 3 column 5"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "credentials.json", c.text);
    // A malformed file still opens; the reason ends up in load_problem and not in the returned
    // error.
    auto creds = open_or_fail(dir.path());
    EXPECT_EQ(creds.load_problem, c.problem);
    EXPECT_EQ(creds.current, c.current);
    Kinds kinds;
    // The sessions are visited in key order, not file order, so the row that lists b.example first
    // still expects a.example first. A session is present in memory exactly when the slot is a
    // file slot.
    for (const auto& [gateway, slot] : creds.sessions) {
      kinds.emplace_back(gateway, slot.kind);
      EXPECT_EQ(slot.session.has_value(), slot.kind == SlotKind::file);
    }
    EXPECT_EQ(kinds, c.slots);
    // The contains test must come first, because indexing the map with a missing key would insert
    // an empty slot.
    if (creds.sessions.contains(k_a) && creds.sessions[k_a].kind == SlotKind::file) {
      EXPECT_EQ(creds.sessions[k_a].session, session_a());
    }
    // With a load problem each lookup fails, also for k_c, which none of these files mentions; an
    // unreadable file must not look like "not signed in". In a valid file k_c gives success with
    // no session. The load of k_a isn't checked there, since its slot may be a keyring slot and
    // the answer would then depend on the secure store.
    for (const auto& gateway : {k_a, k_c}) {
      auto loaded = load_session(creds, gateway);
      if (c.problem) {
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message,
                  (dir / "credentials.json") + ": " + *c.problem + " \u2014 run: velmora login <gateway-url>");
      } else if (gateway == k_c) {
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_FALSE(*loaded);
      }
    }
  }
}

TEST(CredentialsOpen, MessagesDoNotQuoteTokens) {
  test::TempDir dir;
  // The jwt is well-formed and the refresh token has the wrong type, so the failure arises in a
  // slot that holds a secret. The message may describe the bad value but must not repeat its
  // neighbours.
  test::write_file(dir / "credentials.json",
                   R"({"sessions": {"https://a.example": {"storage": "file", "jwt": "secret-jwt", "refresh_token": 7,
                       "token_endpoint": "https://a.example/token", "issued_at": 1, "expires_at": 2}}})");
  auto creds = open_or_fail(dir.path());
  ASSERT_TRUE(creds.load_problem);
  EXPECT_EQ(creds.load_problem->find("secret-jwt"), std::string::npos) << *creds.load_problem;
}

TEST(CredentialsOpen, UnreadableMessageShowsThePathLossily) {
  Credentials c;
  // The path is an arbitrary byte string, while the message has to be valid UTF-8: the single byte
  // 0xff is shown as U+FFFD, the three bytes EF BF BD. Nothing is read from disk, since the
  // function needs only these two fields.
  c.path = "/tmp/h\xff/credentials.json";
  c.load_problem = "missing field `storage`";
  EXPECT_EQ(unreadable_credentials_message(c),
            "/tmp/h\xEF\xBF\xBD/credentials.json: missing field `storage` \u2014 run: velmora login <gateway-url>");
}

// --- writing the file ------------------------------------------------------------------------

TEST(CredentialsWrite, LayoutIsTheDocumentedOne) {
  Credentials c;
  // The slots are added in the order B, A and must be written as A, B. The storage member comes
  // first in a slot, text outside ASCII is written unescaped, and no newline follows the last
  // brace.
  c.current = "ORIGIN-A";
  c.sessions["ORIGIN-B"] = Slot{SlotKind::file, Session{"\u2026", "\u2026", "\u2026", 1700000000, 1700003600}};
  c.sessions["ORIGIN-A"] = Slot{SlotKind::keyring, std::nullopt};
  EXPECT_EQ(credentials_file_text(c),
            "{\n"
            "  \"current\": \"ORIGIN-A\",\n"
            "  \"sessions\": {\n"
            "    \"ORIGIN-A\": {\n"
            "      \"storage\": \"keyring\"\n"
            "    },\n"
            "    \"ORIGIN-B\": {\n"
            "      \"storage\": \"file\",\n"
            "      \"jwt\": \"\u2026\",\n"
            "      \"refresh_token\": \"\u2026\",\n"
            "      \"token_endpoint\": \"\u2026\",\n"
            "      \"issued_at\": 1700000000,\n"
            "      \"expires_at\": 1700003600\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(CredentialsWrite, EmptyOrderedAndWithoutRefreshToken) {
  Credentials empty;
  // With no current gateway the member is left out instead of being written as null, and an empty
  // set of sessions stays on one line.
  EXPECT_EQ(credentials_file_text(empty), "{\n  \"sessions\": {}\n}");

  Credentials c;
  c.sessions["https://a.example:8443"] = Slot{SlotKind::keyring, std::nullopt};
  c.sessions["https://a.example"] = Slot{SlotKind::file, session_b()};
  c.sessions["http://localhost:8080"] = Slot{SlotKind::keyring, std::nullopt};
  EXPECT_EQ(credentials_file_text(c),
            "{\n"
            "  \"sessions\": {\n"
            "    \"http://localhost:8080\": {\n"
            "      \"storage\": \"keyring\"\n"
            "    },\n"
            "    \"https://a.example\": {\n"
            "      \"storage\": \"file\",\n"
            "      \"jwt\": \"jwt-b\",\n"
            "      \"token_endpoint\": \"https://b.example/token\",\n"
            "      \"issued_at\": 1700000100,\n"
            "      \"expires_at\": 1700000200\n"
            "    },\n"
            "    \"https://a.example:8443\": {\n"
            "      \"storage\": \"keyring\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// The file text is written directly; it must stay what the pretty writer gives for the same
// document, also for text that needs escaping.
TEST(CredentialsWrite, SameBytesAsThePrettyWriter) {
  // These strings cover short escapes, control characters, the unescaped neighbours of the escaped
  // range, multi-byte text, invalid UTF-8 and the empty string.
  const std::string k_texts[] = {
      "plain",          "quote \" and \\ backslash", "tab\tnew\nline\rret",    "\x01\x1f control",
      "del \x7f byte",  "caf\xc3\xa9 \xe2\x82\xac",  "not utf-8 \xff\xfe end", "",
      "slash / and ~0",
  };
  // Builds the same document as a Json tree to serve as the reference. Members are added in the
  // order the direct writer uses, current before sessions and storage before the session's fields,
  // because the comparison is by bytes.
  auto dom_text = [](const Credentials& c) {
    Json top = Json::object();
    if (c.current) top["current"] = *c.current;
    Json sessions = Json::object();
    for (const auto& [gateway, slot] : c.sessions) {
      Json entry = Json::object();
      entry["storage"] = slot.kind == SlotKind::keyring ? "keyring" : "file";
      if (slot.kind == SlotKind::file && slot.session) {
        const Json fields = session_to_json_value(*slot.session);
        for (const auto& [key, value] : fields.items()) entry[key] = value;
      }
      sessions[gateway] = std::move(entry);
    }
    top["sessions"] = std::move(sessions);
    return write_pretty(top);
  };
  for (const auto& text : k_texts) {
    SCOPED_TRACE(text);
    Credentials c;
    c.current = text;
    // The text is used in each place that takes a string, as current, key and session field, so an
    // escaping rule missed in one of them shows. UINT64_MAX checks that times are written as
    // unsigned 64-bit integers. The suffixes k and n keep the three keys distinct, also for the
    // empty text.
    c.sessions[text] = Slot{SlotKind::file, Session{text, text, text, 0, UINT64_MAX}};
    c.sessions[text + "k"] = Slot{SlotKind::keyring, std::nullopt};
    c.sessions[text + "n"] = Slot{SlotKind::file, Session{text, std::nullopt, "e", 7, 8}};
    EXPECT_EQ(credentials_file_text(c), dom_text(c));
  }
}

// --- saved form and the one-slot rewrite --------------------------------------------------------

// Files whose sessions are the ones below, in plain text; `edit` changes the saved text.
Credentials three_slots() {
  // The slot of b.example holds session_a and that of c.example holds session_b, so in the saved
  // text "jwt-a" and 1700000000 belong to b.example and "jwt-b" to c.example. The edits in the
  // tests below depend on this.
  Credentials c;
  c.current = k_b;
  c.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
  c.sessions[k_b] = Slot{SlotKind::file, session_a()};
  c.sessions[k_c] = Slot{SlotKind::file, session_b()};
  return c;
}

TEST(CredentialsSavedForm, OnlyTheWritersOwnText) {
  Credentials no_current = three_slots();
  no_current.current.reset();
  Credentials one;
  one.sessions[k_c] = Slot{SlotKind::file, session_b()};
  // The accepted texts include those with and without a current gateway, with a single slot and
  // with no slots at all.
  for (const Credentials& c : {three_slots(), no_current, one, Credentials{}}) {
    SCOPED_TRACE(credentials_file_text(c));
    EXPECT_TRUE(is_saved_form(credentials_file_text(c)));
  }

  const std::string saved = credentials_file_text(three_slots());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case k_cases[] = {
      {"a final newline", saved + "\n"},
      {"one more space", test::replaced(saved, "\"jwt\": ", "\"jwt\":  ")},
      {"a tab for spaces", test::replaced(saved, "  \"sessions\"", "\t\"sessions\"")},
      {"members in another order",
       test::replaced(saved, "      \"issued_at\": 1700000000,\n      \"expires_at\": 1700003600",
                      "      \"expires_at\": 1700003600,\n      \"issued_at\": 1700000000")},
      {"another member", test::replaced(saved, "\"storage\": \"keyring\"", "\"storage\": \"keyring\", \"x\": 1")},
      {"keys out of order", test::replaced(saved, k_a, "https://z.example")},
      {"a key twice", test::replaced(saved, k_c, k_b)},
      {"a null current", test::replaced(saved, "\"current\": \"https://b.example\"", "\"current\": null")},
      {"a string the writer would escape", test::replaced(saved, "jwt-a", "jwt-\\u0061")},
      {"a string that is not plain ASCII", test::replaced(saved, "jwt-a", "jwt-\xc3\xa9")},
      {"a byte that is not UTF-8", test::replaced(saved, "jwt-a", "jwt-\xff")},
      {"a control character", test::replaced(saved, "jwt-a", "jwt-\x01")},
      {"a text after the end", saved + "{}"},
      {"not the quick reader's", test::replaced(saved, "1700000000", "1.7e9")},
      {"cut short", saved.substr(0, saved.size() - 1)},
      {"empty", ""},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_saved_form(c.text)) << c.text;
  }
}

// The rewrite of one slot writes what a full save of the same change writes, byte for byte,
// wherever the slot stands and whatever the new session holds.
TEST(CredentialsRewrite, SameFileAsAFullSave) {
  // The new sessions differ from the old in length, drop the refresh token, need escapes and reach
  // both ends of the integer range, so the replaced part of the file grows and shrinks.
  const Session k_renewed[] = {
      {"jwt-new", "refresh-new", "https://a.example/token", 1800000000, 1800003600},
      {"jwt-new-without-refresh", std::nullopt, "https://b.example/token", 1, 2},
      {"caf\xc3\xa9 \"quoted\"", "tab\t", "https://a.example/token", 0, UINT64_MAX},
  };
  // One slot stands in the middle and is followed by a comma, the other is the last. The slot of
  // a.example is left out because a rewrite doesn't open on a keyring slot.
  for (const std::string& gateway : {k_b, k_c}) {
    for (const Session& renewed : k_renewed) {
      SCOPED_TRACE(gateway + " " + renewed.jwt);
      test::TempDir dir;
      test::ScopedEnv mode("VELMORA_STORAGE", "file");
      // Opening the empty directory fills in the path, service and mode; only the current gateway
      // and the sessions are then taken from the fixture, which has none of those.
      Credentials c = open_or_fail(dir.path());
      const Credentials fixture = three_slots();
      c.current = fixture.current;
      c.sessions = fixture.sessions;
      ASSERT_TRUE(save_credentials(c).has_value());

      auto rewrite = SlotRewrite::open(dir.path(), gateway);
      ASSERT_TRUE(rewrite.has_value());
      EXPECT_EQ(rewrite->path(), c.path);
      // This has to be compared before store_session below replaces the old session in memory.
      EXPECT_EQ(rewrite->session(), c.sessions[gateway].session);
      // Preparing and saving are separate steps, and the prepared save is moved into the rewrite,
      // so it serves for one save.
      auto prepared = prepare_save(rewrite->path());
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      auto saved = rewrite->save(renewed, std::move(*prepared));
      ASSERT_TRUE(saved.has_value()) << saved.error().message;

      // The same change is made in memory after the file has been rewritten, and c isn't saved
      // again. The file on disk is thus the work of the rewrite alone, compared with the text a
      // full save would produce.
      ASSERT_TRUE(store_session(c, gateway, renewed).has_value());
      EXPECT_EQ(test::read_file(c.path), credentials_file_text(c));
      EXPECT_EQ(mode_of(c.path), 0600u);
    }
  }
}

TEST(CredentialsRewrite, StepsAsideForAnyOtherFile) {
  test::TempDir dir;
  const std::string path = dir / "credentials.json";
  const std::string saved = credentials_file_text(three_slots());
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::string gateway;
    const char* storage = "file";
  };
  // The whole file and the setting must fit, not just the slot asked for: an invalid byte in the
  // slot of c.example stops a rewrite of b.example, and so does an unknown storage setting with a
  // perfect file.
  const Case k_cases[] = {
      {"no file", std::nullopt, k_b},
      {"a keyring slot", saved, k_a},
      {"no slot", saved, "https://d.example"},
      {"laid out by hand", test::replaced(saved, "\"jwt\": ", "\"jwt\":"), k_b},
      {"a byte that is not UTF-8 in another slot", test::replaced(saved, "jwt-b", "jwt-\xff"), k_b},
      {"keys out of order", test::replaced(saved, k_a, "https://z.example"), k_b},
      {"not a file of sessions", std::string("{\"sessions\": []}"), k_b},
      {"an unknown storage setting", saved, k_b, "elsewhere"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous row is removed first, so a row without text really has no file.
    // Removing a file that doesn't exist is not an error for std::filesystem::remove.
    std::filesystem::remove(path);
    if (c.text) test::write_file(path, *c.text);
    test::ScopedEnv mode("VELMORA_STORAGE", c.storage);
    EXPECT_FALSE(SlotRewrite::open(dir.path(), c.gateway).has_value());
  }
}

TEST(CredentialsSave, CreatesOwnerOnlyDirectoryAndFileAndReadsBack) {
  test::TempDir dir;
  // None of these three directories exists yet, so saving has to create the parents too. With a
  // umask of 022 a directory requested with 0777 comes out as 0755, which separates the parents
  // from the owner-only home.
  std::string home = dir / "a/b/home";
  ::umask(022);
  auto c = open_or_fail(home);
  c.current = k_b;
  c.sessions[k_a] = Slot{SlotKind::file, session_a()};
  // The slot is put into the map directly, so no secure store is needed: saving writes the storage
  // marker and no session for it.
  c.sessions[k_b] = Slot{SlotKind::keyring, std::nullopt};
  auto saved = save_credentials(c);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0755u);  // parents keep what the umask gave them
  EXPECT_EQ(mode_of(c.path), 0600u);
  EXPECT_EQ(test::read_file(c.path), credentials_file_text(c));
  // The directory must hold nothing but the final file, which shows that the temporary one is gone
  // after the save.
  EXPECT_EQ(std::vector<std::string>{"credentials.json"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home)) names.push_back(e.path().filename());
    return names;
  }());

  auto again = open_or_fail(home);
  EXPECT_EQ(again.current, k_b);
  // The size is asserted before indexing, because a missing key would be inserted by the lookup
  // and hide what was read.
  ASSERT_EQ(again.sessions.size(), 2u);
  EXPECT_EQ(again.sessions[k_a].session, session_a());
  EXPECT_EQ(again.sessions[k_b].kind, SlotKind::keyring);
}

TEST(CredentialsSave, TightensAnExistingDirectoryAndTruncatesTheTemporaryFile) {
  test::TempDir dir;
  std::string home = dir / "home";
  std::filesystem::create_directory(home);
  ::chmod(home.c_str(), 0755);
  // The name of the temporary file contains the process id, so this test can put a leftover
  // exactly where the save will write.
  std::string tmp = home + fmt::format("/.credentials.{}.tmp", ::getpid());
  // The leftover is much longer than the new text. If it were opened without truncation, a tail of
  // x characters would remain after the JSON and end up in credentials.json.
  test::write_file(tmp, std::string(10000, 'x'));
  auto c = open_or_fail(home);
  c.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
  ASSERT_TRUE(save_credentials(c).has_value());
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(test::read_file(c.path), credentials_file_text(c));
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(CredentialsSave, FailuresNameTheDirectoryOrTheCredentialsPath) {
  test::TempDir dir;
  // A regular file where the home directory should be.
  test::write_file(dir / "plain", "x");
  // A non-empty directory in place of credentials.json: the rename fails.
  std::filesystem::create_directories(dir / "occupied/credentials.json/inside");
  // A directory in place of the temporary file: opening it for writing fails.
  std::string blocked_tmp = dir / fmt::format("blocked/.credentials.{}.tmp", ::getpid());
  std::filesystem::create_directories(blocked_tmp);
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // When the home directory can't be made, the message names that directory. The later failures
  // both name credentials.json, also when it was the temporary file that couldn't be opened, so
  // the user sees a path they know.
  const Case k_cases[] = {
      {"home is a file", dir / "plain", (dir / "plain") + ": File exists (os error 17)"},
      {"rename refused", dir / "occupied", (dir / "occupied/credentials.json") + ": Is a directory (os error 21)"},
      {"temporary file refused", dir / "blocked",
       (dir / "blocked/credentials.json") + ": Is a directory (os error 21)"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Credentials creds;
    // The path is set by hand because opening would already fail for the occupied directory, whose
    // credentials.json can't be read as a file. The save gets the directory from this path.
    creds.path = join_path(c.home, "credentials.json");
    creds.sessions[k_a] = Slot{SlotKind::file, session_a()};
    auto saved = save_credentials(creds);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), (Error{ErrorKind::failure, c.want}));
  }
  // A refused rename must leave what stood at the destination untouched.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "occupied/credentials.json/inside"));
}

TEST(CredentialsSave, UnreadableFileIsReplacedAfterStoreOrRemoveAll) {
  test::TempDir dir;
  test::ScopedEnv storage("VELMORA_STORAGE", "file");
  test::write_file(dir / "credentials.json", "not json");

  auto signed_in = open_or_fail(dir.path());
  ASSERT_TRUE(signed_in.load_problem);
  // Storing a session clears load_problem, and the save that follows replaces the unreadable text.
  // The new file holds this session alone, since nothing could be taken over from the old one.
  auto stored = store_session(signed_in, k_a, session_a());
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->kind, StoreKind::in_file);
  EXPECT_FALSE(signed_in.load_problem);
  set_current(signed_in, k_a);
  ASSERT_TRUE(save_credentials(signed_in).has_value());
  auto reopened = open_or_fail(dir.path());
  EXPECT_FALSE(reopened.load_problem);
  EXPECT_EQ(reopened.current, k_a);
  auto loaded = load_session(reopened, k_a);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, session_a());

  test::write_file(dir / "credentials.json", "{\"sessions\": 1}");
  auto logged_out = open_or_fail(dir.path());
  ASSERT_TRUE(logged_out.load_problem);
  // No slots were loaded from the malformed file, so the count is 0, but the call still clears
  // load_problem. Logging out is thereby a way to get back to a valid, empty file.
  auto removed = remove_all_sessions(logged_out);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(logged_out.load_problem);
  ASSERT_TRUE(save_credentials(logged_out).has_value());
  EXPECT_EQ(test::read_file(dir / "credentials.json"), "{\n  \"sessions\": {}\n}");
}

// --- current and removal ---------------------------------------------------------------------

TEST(CredentialsRemove, CurrentMovesToTheGreatestRemainingKey) {
  Credentials c;
  for (const auto& g : {k_a, k_b, k_c}) c.sessions[g] = Slot{SlotKind::file, session_a()};
  set_current(c, k_b);

  struct Step {
    std::string remove;
    bool had_slot;
    std::optional<std::string> current_after;
  };
  // The steps act on the same value one after another. Starting from a, b, c with b current,
  // removing b makes c current, removing c makes a current, an unknown gateway changes nothing,
  // and removing a leaves no current gateway. Removing it again reports that there was no slot.
  const Step k_steps[] = {
      {k_b, true, k_c},          {k_c, true, k_a},           {"https://never.example", false, k_a},
      {k_a, true, std::nullopt}, {k_a, false, std::nullopt},
  };
  for (const auto& s : k_steps) {
    SCOPED_TRACE(s.remove);
    auto removed = remove_session(c, s.remove);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, s.had_slot);
    EXPECT_EQ(c.current, s.current_after);
    EXPECT_FALSE(c.sessions.contains(s.remove));
  }
}

TEST(CredentialsRemove, CurrentWithoutSlotMovesAndRemovingOthersLeavesIt) {
  Credentials c;
  c.sessions[k_a] = Slot{SlotKind::file, session_a()};
  c.sessions[k_b] = Slot{SlotKind::file, session_b()};
  // The current gateway may name one that has no slot. Removing a.example must not disturb it,
  // since it isn't the one removed.
  set_current(c, k_c);
  auto removed = remove_session(c, k_a);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(c.current, k_c);
  removed = remove_session(c, k_c);
  ASSERT_TRUE(removed.has_value());
  // The result says that there was no slot to remove, yet the current gateway still moves, to
  // b.example as the only key left. Whether it moves depends on the name matching and not on a
  // slot having existed.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(c.current, k_b);
}

TEST(CredentialsRemove, AllFileSessionsCountedAndCurrentCleared) {
  Credentials c;
  for (const auto& g : {k_c, k_a, k_b}) c.sessions[g] = Slot{SlotKind::file, session_a()};
  set_current(c, k_a);
  // The problem is set by hand to show that removing all sessions clears it along with the slots
  // and the current gateway.
  c.load_problem = "stale";
  auto removed = remove_all_sessions(c);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  EXPECT_TRUE(c.sessions.empty());
  EXPECT_FALSE(c.current);
  EXPECT_FALSE(c.load_problem);
}

// --- placement, with and without a secure store ------------------------------------------------

TEST(CredentialsStore, FileModeAndFileSlotsNeverTouchTheSecureStore) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool existing_file_slot;
  };
  // A gateway that already has a file slot stays in the file even in keyring mode; the mode
  // decides only where a gateway without a slot goes.
  const Case k_cases[] = {
      {"file mode, new gateway", "file", false},
      {"file mode, file slot", "file", true},
      {"unset mode, file slot", std::nullopt, true},
      {"keyring mode, file slot", "keyring", true},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The variable must be set before the open below, which is where the mode is read.
    test::ScopedEnv storage("VELMORA_STORAGE", c.mode);
    test::TempDir dir;
    auto creds = open_or_fail(dir.path());
    // The old slot holds session_b and the stored one is session_a, so a slot that was left
    // unchanged would be noticed.
    if (c.existing_file_slot) creds.sessions[k_a] = Slot{SlotKind::file, session_b()};
    creds.load_problem = "earlier problem";
    auto stored = store_session(creds, k_a, session_a());
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->kind, StoreKind::in_file);
    EXPECT_EQ(stored->fallback_reason, "");
    EXPECT_FALSE(creds.load_problem);
    ASSERT_EQ(creds.sessions.size(), 1u);
    EXPECT_EQ(creds.sessions[k_a].kind, SlotKind::file);
    EXPECT_EQ(creds.sessions[k_a].session, session_a());
  }
}

TEST(CredentialsStoreWithoutSecureStore, PlacementInEveryMode) {
  // The body runs only where this call returns true, because the assertions count on the secure
  // store failing.
  if (!test::in_storeless_process()) return;
  const std::string could_not =
      "could not store the session for https://a.example in the OS secure store: Platform failure: ";
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool existing_keyring_slot;
    std::optional<StoreKind> want;  // nullopt: the could-not-store failure
  };
  // Only a new gateway with no mode set may fall back to the file. An explicit keyring mode, or a
  // slot that is already in the keyring, turns the same failure into an error, so the session
  // isn't moved to plain text unasked.
  const Case k_cases[] = {
      {"unset mode falls back to the file", std::nullopt, false, StoreKind::fallback},
      {"keyring mode has no fallback", "keyring", false, std::nullopt},
      {"keyring slot in unset mode has no fallback", std::nullopt, true, std::nullopt},
      {"keyring slot in keyring mode", "keyring", true, std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv storage("VELMORA_STORAGE", c.mode);
    test::TempDir dir;
    auto creds = open_or_fail(dir.path());
    if (c.existing_keyring_slot) creds.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
    auto before = creds.sessions.size();
    auto stored = store_session(creds, k_a, session_a());
    if (c.want) {
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
      EXPECT_EQ(stored->kind, *c.want);
      // Only the start is compared, here and in the messages below, because the rest comes from
      // the platform.
      EXPECT_TRUE(stored->fallback_reason.starts_with("Platform failure: ")) << stored->fallback_reason;
      EXPECT_EQ(creds.sessions[k_a].kind, SlotKind::file);
      EXPECT_EQ(creds.sessions[k_a].session, session_a());
      // A later renewal of that gateway stays in the file.
      auto renewed = store_session(creds, k_a, session_b());
      ASSERT_TRUE(renewed.has_value());
      // The fallback has left a file slot, and such a slot is now the gateway's place. The second
      // store therefore reports in_file and not another fallback.
      EXPECT_EQ(renewed->kind, StoreKind::in_file);
      continue;
    }
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind, ErrorKind::failure);
    EXPECT_TRUE(stored.error().message.starts_with(could_not)) << stored.error().message;
    EXPECT_EQ(stored.error().message.find("jwt-a"), std::string::npos);
    // A failed store must leave the map as it was, with no half-made slot for a new gateway.
    EXPECT_EQ(creds.sessions.size(), before);
    if (c.existing_keyring_slot) {
      EXPECT_EQ(creds.sessions[k_a].kind, SlotKind::keyring);
    }
  }
}

// A sign-in that asks for the file over a keyring slot needs no secure store: the session goes
// to the file, and the old entry is recorded for a run that reaches the store. A renewal of such
// a slot still belongs in the secure store, and waits in the file marked pending.
TEST(CredentialsStoreWithoutSecureStore, FileSignInOverAKeyringSlotRecordsTheOldEntry) {
  if (!test::in_storeless_process()) return;
  test::ScopedEnv storage("VELMORA_STORAGE", "file");
  test::TempDir dir;
  auto creds = open_or_fail(dir.path());
  creds.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
  // In this mode a renewal that can't reach the store is kept in the file and marked, instead of
  // failing as in the table above. No deletion is recorded, because the keyring remains the place
  // where this session belongs.
  auto renewed = store_session(creds, k_a, session_b(), StoreFor::renewal);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
  EXPECT_EQ(renewed->kind, StoreKind::fallback);
  EXPECT_TRUE(creds.sessions[k_a].keyring_pending);
  EXPECT_TRUE(creds.pending_deletions.empty());

  // The renewal has changed the slot, so it is put back to a plain keyring slot before the sign-in
  // is tried.
  creds.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
  auto stored = store_session(creds, k_a, session_a());
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->kind, StoreKind::in_file);
  EXPECT_TRUE(stored->old_entry_recorded);
  EXPECT_EQ(creds.sessions[k_a].kind, SlotKind::file);
  EXPECT_FALSE(creds.sessions[k_a].keyring_pending);
  EXPECT_EQ(creds.sessions[k_a].session, session_a());
  // The record maps the gateway to the service name under which the old entry was stored, which is
  // what a later run needs to find it.
  EXPECT_EQ(creds.pending_deletions, (std::map<std::string, std::string>{{k_a, creds.service}}));

  auto left = process_pending_deletions(creds);
  // The deletion fails, so the record must stay for another try and nothing is reported as
  // changed. The failure is listed under its gateway.
  EXPECT_FALSE(left.changed);
  ASSERT_EQ(left.failures.count(k_a), 1u);
  EXPECT_TRUE(left.failures[k_a].starts_with(
      "could not remove the session for https://a.example from the OS secure store: Platform failure: "))
      << left.failures[k_a];
  EXPECT_EQ(creds.pending_deletions.size(), 1u);
}

TEST(CredentialsStoreWithoutSecureStore, KeyringSlotsFailToLoadAndRemove) {
  if (!test::in_storeless_process()) return;
  test::TempDir dir;
  auto creds = open_or_fail(dir.path());
  creds.sessions[k_a] = Slot{SlotKind::file, session_a()};
  creds.sessions[k_b] = Slot{SlotKind::keyring, std::nullopt};
  creds.sessions[k_c] = Slot{SlotKind::file, session_b()};
  // The gateway with the keyring slot is made current, so a failed removal that moved the current
  // gateway anyway would show.
  set_current(creds, k_b);

  auto loaded = load_session(creds, k_b);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with(
      "the session for https://b.example is in the OS secure store, which could not be opened: Platform failure: "))
      << loaded.error().message;

  const std::string could_not_remove = "could not remove the session for https://b.example from the OS secure store: ";
  auto removed = remove_session(creds, k_b);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().message.starts_with(could_not_remove)) << removed.error().message;
  // The slot and the current gateway outlive the failure. If the slot were dropped first, the
  // entry in the store would have nothing left that points to it.
  EXPECT_EQ(creds.sessions[k_b].kind, SlotKind::keyring);
  EXPECT_EQ(creds.current, k_b);

  // The first failure stops the sweep: a.example is gone, b.example and c.example remain.
  auto all = remove_all_sessions(creds);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().message.starts_with(could_not_remove)) << all.error().message;
  EXPECT_FALSE(creds.sessions.contains(k_a));
  EXPECT_TRUE(creds.sessions.contains(k_b));
  EXPECT_TRUE(creds.sessions.contains(k_c));
}

TEST(CredentialsStoreWithSecureStore, PlacementInEveryMode) {
  // An unset bus address means there is no private store to write to, and the test is skipped so
  // that it can't touch entries elsewhere.
  if (!test::test_bus_address()) GTEST_SKIP() << "this run has no private Secret Service";
  test::TempDir dir;
  test::ScopedEnv home("VELMORA_HOME", dir.path());  // a service name of this test's own
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool existing_keyring_slot;
    StoreFor who;
  };
  // The last row is the counterpart of the sign-in into the file: a renewal keeps the session in
  // the secure store although the mode says file.
  const Case k_cases[] = {
      {"unset mode", std::nullopt, false, StoreFor::sign_in},
      {"keyring mode", "keyring", false, StoreFor::sign_in},
      {"keyring slot renewed in file mode", "file", true, StoreFor::renewal},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv storage("VELMORA_STORAGE", c.mode);
    auto creds = open_or_fail(dir.path());
    if (c.existing_keyring_slot) creds.sessions[k_a] = Slot{SlotKind::keyring, std::nullopt};
    auto stored = store_session(creds, k_a, session_a(), c.who);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->kind, StoreKind::in_secure_store);
    EXPECT_EQ(creds.sessions[k_a].kind, SlotKind::keyring);
    // For a keyring slot the session is not kept in the map, so the load that follows has to fetch
    // it from the store.
    EXPECT_FALSE(creds.sessions[k_a].session);
    auto loaded = load_session(creds, k_a);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, session_a());

    set_current(creds, k_a);
    auto removed = remove_session(creds, k_a);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(creds.current);
    // The store is asked directly, because the slot is gone from the map and load_session would
    // find nothing either way. A missing entry is a successful read with no session.
    auto gone = secure_store_read(creds.service, k_a);
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    EXPECT_FALSE(*gone);
  }
}

// A sign-in into the file over a keyring slot: the old entry is deleted by the pending
// deletion, and a record naming a live keyring slot again is dropped, never deleted.
TEST(CredentialsStoreWithSecureStore, FileSignInOverAKeyringSlotDeletesTheOldEntryOnly) {
  if (!test::test_bus_address()) GTEST_SKIP() << "this run has no private Secret Service";
  test::TempDir dir;
  test::ScopedEnv home("VELMORA_HOME", dir.path());
  auto creds = open_or_fail(dir.path());
  {
    test::ScopedEnv storage("VELMORA_STORAGE", "keyring");
    // This puts session_b into the store, so the read after the pending deletion has an entry
    // whose absence means something.
    ASSERT_TRUE(store_session(creds, k_a, session_b()).has_value());
  }
  test::ScopedEnv storage("VELMORA_STORAGE", "file");
  // The value was opened before the variable was changed, so its mode is brought into line by
  // hand.
  creds.mode = SlotKind::file;
  auto stored = store_session(creds, k_a, session_a());
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->kind, StoreKind::in_file);
  EXPECT_TRUE(stored->old_entry_recorded);
  auto left = process_pending_deletions(creds);
  // The result reports a change because the record was carried out and dropped, which alters what
  // would be saved.
  EXPECT_TRUE(left.changed);
  EXPECT_TRUE(left.failures.empty());
  EXPECT_TRUE(creds.pending_deletions.empty());
  auto gone = secure_store_read(creds.service, k_a);
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_FALSE(*gone);

  // The gateway is in the secure store again, under the same service: its record is stale.
  creds.mode = SlotKind::keyring;
  // The file slot has to go first, since a gateway that has one stays in the file even in keyring
  // mode.
  creds.sessions.erase(k_a);
  ASSERT_TRUE(store_session(creds, k_a, session_b()).has_value());
  // The record names the same gateway and service as the entry just stored, so carrying it out
  // would delete a session that is in use. It must be dropped while the entry stays.
  creds.pending_deletions[k_a] = creds.service;
  left = process_pending_deletions(creds);
  EXPECT_TRUE(left.changed);
  EXPECT_TRUE(creds.pending_deletions.empty());
  auto kept = secure_store_read(creds.service, k_a);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, session_b());
  // Removes the entry from the store at the end, because it would otherwise outlast the temporary
  // directory.
  ASSERT_TRUE(remove_session(creds, k_a).has_value());
}

}  // namespace
}  // namespace velmora
