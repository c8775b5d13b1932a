// A hostile gateway: terminal control characters in every text it supplies reach the terminal
// neutralised, and tokens that could break a header line are refused when they arrive.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

using test::default_link;
using test::FakeAnswer;
using test::FakeGateway;
using test::json_answer;
using test::RunResult;
using test::sign_in_lines;
using test::TempDir;

// ESC of a screen clear, BEL, CR, an OSC 52 clipboard write (ended by BEL), OSC 0 (ended by
// ST) and CSI as a C1 control.
const std::string k_hostile =
    "\x1b[2J\a\r\x1b]52;c;ZXZpbA==\a\x1b]0;pwned\x1b\\\xc2\x9b"
    "31m";
// What the terminal must get instead.
const std::string k_hostile_shown = "\\x1b[2J\\x07\\x0d\\x1b]52;c;ZXZpbA==\\x07\\x1b]0;pwned\\x1b\\\\x9b31m";

// The first byte of `text` that a terminal would act on, other than the line feeds that end
// lines, as "offset 12: 0x1b"; "" when there is none.
std::string raw_control(const std::string& text) {
  // Scans bytes rather than characters and stops at the first hit, so a failing check names the
  // earliest offending position.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // UTF-8 writes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F. A no-break space is 0xC2
    // 0xA0, just above that range, so it passes; the well-formed test depends on this. The bound
    // on `i + 1` keeps a trailing 0xC2 from reading past the end.
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // The byte value is written in decimal: ESC at offset 12 gives "offset 12: 27". Tab and CR
    // count as controls here, since line feed is the one exception below 0x20.
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) return "offset " + std::to_string(i) + ": " + std::to_string(c);
  }
  return "";
}

// Sign-in against the fake gateway. The session lands in the file store under `home`, where the
// tests can read it back.
RunResult login(const FakeGateway& gw, const TempDir& home) {
  return test::run_velmora({"login", gw.origin(), "--no-browser"}, test::file_store_run(home));
}

// Runs that are given the same `home` share its stored state, which lets a test seed or enroll
// first and look at the result with a second command.
RunResult run(const std::vector<std::string>& args, const TempDir& home) {
  return test::run_velmora(args, test::file_store_run(home));
}

// A device authorization like the default one with `changes` applied; null removes a member.
void answer_device(FakeGateway& gw, const Json& changes) {
  // Starting from the complete default answer keeps the other members valid, so a test that
  // changes one member sees the effect of that one alone.
  Json d = gw.default_device_authorization();
  for (const auto& [k, v] : changes.items()) {
    // Because null means removal, this helper cannot send a member whose value is JSON null.
    if (v.is_null())
      d.erase(k);
    else
      d[k] = v;
  }
  gw.answer("/device", json_answer(d));
}

// A session for `gw` carrying `jwt`, ending `left` seconds from now (due below 900).
void seed(const TempDir& home, const FakeGateway& gw, const std::string& jwt, int64_t left = 3000,
          const std::string& token_endpoint = "") {
  test::seed_file_session(
      home, gw.origin(),
      test::session_ending_in(jwt, "rt-1", token_endpoint.empty() ? gw.url("/token") : token_endpoint, 3600, left));
}

// What a run must show: `out` and `err` whole, or as parts that must occur in them.
struct Expected {
  int status;
  std::string out;
  std::string err;
  // False for output that holds text the test cannot predict, such as the time after "ends in". An
  // empty part then checks nothing, because an empty string is found in any output.
  bool whole = true;
};

// Where a payload lands in a sign-in link, which is shown as the URL parser serialises it.
enum class InLink { no, query, path };

// `text` as the URL parser leaves it in the query or the path of an http(s) URL: tab, LF and CR
// dropped, a backslash in a path read as "/", and what that part's percent-encode set holds
// (controls, space, non-ASCII and a few signs) percent-encoded.
std::string as_serialised(const std::string& text, InLink part) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (part == InLink::path && c == '\\') {
      out += '/';
      continue;
    }
    const bool encode = c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
                        (part == InLink::path ? c == '?' || c == '`' || c == '{' || c == '}' : c == '\'');
    static constexpr char k_hex[] = "0123456789ABCDEF";
    if (encode)
      out += {'%', k_hex[c >> 4], k_hex[c & 0xF]};
    else
      out += static_cast<char>(c);
  }
  return out;
}

// One gateway-supplied field. `run` puts `payload` inside the field's value and runs the
// command that prints it; `want` gives what the run shows when the field prints as `printed`.
// A field of a link prints the payload as the parser serialises it instead.
struct Field {
  const char* name;
  std::function<RunResult(FakeGateway&, const TempDir&, const std::string& payload)> run;
  std::function<Expected(const FakeGateway&, const std::string& printed)> want;
  InLink link = InLink::no;
};

const Field k_fields[] = {
    {"sign-in link (verification_uri_complete)",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       answer_device(gw, {{"verification_uri_complete", default_link(gw) + p}});
       return login(gw, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{
           0, "", sign_in_lines(default_link(gw) + printed) + "Signed in to " + gw.origin() + " as user@example.com\n"};
     },
     InLink::query},
    {"sign-in link (verification_uri)",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       answer_device(gw, {{"verification_uri", gw.url("/activate") + p}, {"verification_uri_complete", nullptr}});
       return login(gw, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{
           0, "",
           sign_in_lines(gw.url("/activate") + printed) + "Signed in to " + gw.origin() + " as user@example.com\n"};
     },
     InLink::path},
    {"user code",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       answer_device(gw, {{"user_code", "WDJB" + p + "-MJHT"}});
       return login(gw, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "",
                       sign_in_lines(default_link(gw), "WDJB" + printed + "-MJHT") + "Signed in to " + gw.origin() +
                           " as user@example.com\n"};
     }},
    {"poll error code",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       gw.answer("/token", json_answer(Json{{"error", "invalid" + p + "_grant"}}, 400));
       return login(gw, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{1, "",
                       sign_in_lines(default_link(gw)) + "velmora: " + gw.url("/token") + ": HTTP 400 invalid" +
                           printed + "_grant\n"};
     }},
    {"token endpoint named by discovery",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       Json d = gw.default_discovery();
       d["token_endpoint"] = gw.url("/token?via=") + p;
       gw.answer("/.well-known/oauth-authorization-server", json_answer(d));
       gw.answer("/token", json_answer(Json{{"error", "invalid_grant"}}, 400));
       return login(gw, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{1, "",
                       sign_in_lines(default_link(gw)) + "velmora: " + gw.url("/token?via=") + printed +
                           ": HTTP 400 invalid_grant\n"};
     }},
    {"email claim at sign-in",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       gw.set_identity("dev" + p + "@example.com");
       return login(gw, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{
           0, "",
           sign_in_lines(default_link(gw)) + "Signed in to " + gw.origin() + " as dev" + printed + "@example.com\n"};
     }},
    {"email claim in status",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt_for_email("dev" + p + "@example.com"));
       return run({"status"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "\n  " + gw.origin() + " (current)\n    dev" + printed + "@example.com, ends in ", "", false};
     }},
    {"sub claim in status",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt(Json{{"sub", "user" + p + "-1"}}));
       return run({"status"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "\n  " + gw.origin() + " (current)\n    user" + printed + "-1, ends in ", "", false};
     }},
    {"email claim in enroll",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt_for_email("dev" + p + "@example.com"));
       return run({"enroll", gw.origin()}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{
           0, "", "Claude Code can use " + gw.origin() + " as dev" + printed + "@example.com, one launch at a time:\n",
           false};
     }},
    {"pushed apiKeyHelper shown by status",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt_for_email("dev@example.com"));
       gw.answer("/managed/settings", json_answer(Json{{"settings", Json{{"apiKeyHelper", "helper" + p + " token"}}}}));
       RunResult enrolled = run({"enroll", gw.origin()}, home);
       if (enrolled.status != 0) return enrolled;
       return run({"status"}, home);
     },
     [](const FakeGateway&, const std::string& printed) {
       return Expected{0, "\n  apiKeyHelper: helper" + printed + " token\n", "", false};
     }},
    {"model id",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt_for_email("dev@example.com"));
       gw.answer("/v1/models",
                 json_answer(Json{{"data", Json::array({Json{{"id", "claude" + p + "-opus"}, {"display_name", "Opus"}},
                                                        Json{{"id", "claude" + p + "-haiku"}}})}}));
       return run({"models"}, home);
     },
     [](const FakeGateway&, const std::string& printed) {
       std::string id = "claude" + printed + "-opus";
       size_t width = 0;  // in code points
       for (unsigned char c : id) width += (c & 0xC0) != 0x80;
       std::string pad(width < 40 ? 40 - width : 0, ' ');
       return Expected{0, id + pad + " Opus\nclaude" + printed + "-haiku\n", ""};
     }},
    {"model display name",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt_for_email("dev@example.com"));
       gw.answer("/v1/models",
                 json_answer(Json{
                     {"data", Json::array({Json{{"id", "claude-opus"}, {"display_name", "Claude" + p + " Opus"}}})}}));
       return run({"models"}, home);
     },
     [](const FakeGateway&, const std::string& printed) {
       return Expected{0, "claude-opus" + std::string(29, ' ') + " Claude" + printed + " Opus\n", ""};
     }},
    {"email claim when no models are served",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, test::make_jwt_for_email("dev" + p + "@example.com"));
       gw.answer("/v1/models", json_answer(Json{{"data", Json::array()}}));
       return run({"models"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "", gw.origin() + " serves no models to dev" + printed + "@example.com\n"};
     }},
    {"refresh error_description, warning",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, "old.jwt", 300);
       gw.answer(
           "/token",
           json_answer(Json{{"error", "temporarily_unavailable"}, {"error_description", "try" + p + " later"}}, 400));
       return run({"token"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "old.jwt\n",
                       "velmora: could not renew the session (" + gw.url("/token") + ": HTTP 400 try" + printed +
                           " later); using the current token\n"};
     }},
    {"refresh error_description, failure",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, "old.jwt", -60);
       gw.answer(
           "/token",
           json_answer(Json{{"error", "temporarily_unavailable"}, {"error_description", "try" + p + " later"}}, 400));
       return run({"token"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{1, "",
                       "velmora: could not renew the session for " + gw.origin() + ": " + gw.url("/token") +
                           ": HTTP 400 try" + printed + " later\n"};
     }},
    {"refresh error_description, refused",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, "old.jwt", -60);
       gw.answer("/token", json_answer(Json{{"error", "invalid_grant"}, {"error_description", "revoked" + p}}, 400));
       return run({"token"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{1, "",
                       "velmora: the session for " + gw.origin() + " could not be renewed (revoked" + printed +
                           ") \u2014 run: velmora login " + gw.origin() + "\n"};
     }},
    {"refresh error code without description",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, "old.jwt", 300);
       gw.answer("/token", json_answer(Json{{"error", "server" + p + "_error"}}, 500));
       return run({"token"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "old.jwt\n",
                       "velmora: could not renew the session (" + gw.url("/token") + ": HTTP 500 server" + printed +
                           "_error); using the current token\n"};
     }},
    {"stored token endpoint in a renewal failure",
     [](FakeGateway& gw, const TempDir& home, const std::string& p) {
       seed(home, gw, "old.jwt", 300, gw.url("/token?via=") + p);
       gw.answer("/token", json_answer(Json{{"error", "server_error"}}, 500));
       return run({"token"}, home);
     },
     [](const FakeGateway& gw, const std::string& printed) {
       return Expected{0, "old.jwt\n",
                       "velmora: could not renew the session (" + gw.url("/token?via=") + printed +
                           ": HTTP 500 server_error); using the current token\n"};
     }},
};

void check(const Field& field, const std::string& payload, const std::string& printed) {
  FakeGateway gw;
  TempDir home;
  RunResult r = field.run(gw, home, payload);
  Expected want = field.want(gw, field.link == InLink::no ? printed : as_serialised(payload, field.link));
  EXPECT_EQ(r.status, want.status) << r.err;
  if (want.whole) {
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
  } else {
    EXPECT_NE(r.out.find(want.out), std::string::npos) << "want in stdout: " << want.out << "\nstdout: " << r.out;
    EXPECT_NE(r.err.find(want.err), std::string::npos) << "want in stderr: " << want.err << "\nstderr: " << r.err;
  }
  EXPECT_EQ(raw_control(r.out), "") << r.out;
  EXPECT_EQ(raw_control(r.err), "") << r.err;
}

TEST(HostileGateway, ControlCharactersInGatewayTextReachTheTerminalNeutralised) {
  for (const auto& field : k_fields) {
    SCOPED_TRACE(field.name);
    check(field, k_hostile, k_hostile_shown);
  }
}

// The same fields without control characters print exactly as they came (a link as the parser
// serialises it).
TEST(HostileGateway, WellFormedGatewayTextPrintsAsItCame) {
  for (const auto& field : k_fields) {
    SCOPED_TRACE(field.name);
    // The empty payload is the baseline: it shows that a row's expected text is right before the
    // other payloads are judged against it.
    check(field, "", "");
    // Backslashes and non-ASCII text are no controls.
    check(field, "\\x1b \u00e9\u2014\u00a0", "\\x1b \u00e9\u2014\u00a0");
  }
}

// The characters of `raw` joined as one payload in each field: neither stream holds any of them
// as its bytes, and the field prints as `printed`. The payload.
std::string expect_escaped_in_every_field(const std::vector<std::string>& raw, const std::string& printed) {
  std::string payload;
  for (const std::string& c : raw) payload += c;
  for (const auto& field : k_fields) {
    SCOPED_TRACE(field.name);
    FakeGateway gw;
    TempDir home;
    RunResult r = field.run(gw, home, payload);
    for (const std::string& c : raw) {
      EXPECT_EQ(r.out.find(c), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(c), std::string::npos) << r.err;
    }
    check(field, payload, printed);
  }
  return payload;
}

// Bidirectional overrides and isolates, a zero-width space and the Arabic letter mark: each
// reaches the terminal as its escape, never as its bytes.
TEST(HostileGateway, CharactersThatReorderOrHideTextReachTheTerminalEscaped) {
  expect_escaped_in_every_field({"\u202e", "\u2066", "\u200b", "\u061c"}, "\\u202e\\u2066\\u200b\\u061c");
}

// The soft hyphen, a tag character, the line separator, the Hangul filler and a variation
// selector show nothing of their own: each reaches the terminal as its escape, never as its
// bytes (a link as the parser percent-encodes them).
TEST(HostileGateway, InvisibleCharactersReachTheTerminalEscaped) {
  const std::vector<std::string> raw = {"\u00ad", "\U000E0041", "\u2028", "\u3164", "\ufe0f"};
  const std::string printed = "\\u00ad\\udb40\\udc41\\u2028\\u3164\\ufe0f";
  const std::string payload = expect_escaped_in_every_field(raw, printed);
  // The user code as the person reads it.
  FakeGateway gw;
  TempDir home;
  answer_device(gw, {{"user_code", "WDJB" + payload + "-MJHT"}});
  RunResult r = login(gw, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nConfirm code WDJB" + printed + "-MJHT\n"), std::string::npos) << r.err;
}

// A link whose host holds a Cyrillic letter is shown, and handed to the browser, with the host in
// its ASCII form; at a terminal a line says that it is not the gateway's host.
TEST(HostileGateway, ALinkIsShownAndOpenedAsTheParserSerialisesIt) {
  const std::string given = "https://g\u0430teway.example/activate?code=W\u00c4";
  const std::string href = "https://xn--gteway-3nf.example/activate?code=W%C3%84";
  for (auto terminal : {test::Terminal::no, test::Terminal::yes}) {
    SCOPED_TRACE(terminal == test::Terminal::yes ? "terminal" : "pipe");
    FakeGateway gw;
    TempDir home;
    test::RecordingBrowser browser(home);
    answer_device(gw, {{"verification_uri_complete", given}});
    test::LiveRun run({"login", gw.origin()}, test::file_store_run(home, {{"BROWSER", browser.program()}}), terminal);
    RunResult r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string screen = test::rendered_screen(r.err);
    EXPECT_NE(screen.find("Sign in at " + href + "\n"), std::string::npos) << screen;
    EXPECT_EQ(r.err.find("\u0430"), std::string::npos) << r.err;
    const std::string note = "note: this link is on xn--gteway-3nf.example, not on the gateway's host 127.0.0.1\n";
    if (terminal == test::Terminal::yes)
      EXPECT_NE(screen.find("Confirm code WDJB-MJHT\n" + note), std::string::npos) << screen;
    else
      EXPECT_EQ(r.err, sign_in_lines(href) + "(opened in your browser)\nSigned in to " + gw.origin() +
                           " as user@example.com\n");
    EXPECT_EQ(browser.recorded(std::chrono::milliseconds(5000)), href + "\n");
  }
  // The gateway's own link says nothing more.
  FakeGateway gw;
  TempDir home;
  test::LiveRun run({"login", gw.origin(), "--no-browser"}, test::file_store_run(home), test::Terminal::yes);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("note: this link"), std::string::npos) << r.err;
}

// A 20 KB line from the gateway reaches the terminal as its first 300 characters and "…"; a
// model id on standard output is data and stays whole.
TEST(HostileGateway, LongGatewayTextIsCutButModelIdsStayWhole) {
  const std::string line(20000, 'X');
  // The limit applies to the gateway's text alone. The message around it continues after the
  // ellipsis, as the expected strings below show.
  const std::string cut = std::string(300, 'X') + "\u2026";
  {
    SCOPED_TRACE("user code");
    FakeGateway gw;
    TempDir home;
    answer_device(gw, {{"user_code", line}});
    RunResult r = login(gw, home);
    // Shortening affects the display only; the sign-in itself still completes.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, sign_in_lines(default_link(gw), cut) + "Signed in to " + gw.origin() + " as user@example.com\n");
  }
  {
    SCOPED_TRACE("error_description");
    FakeGateway gw;
    TempDir home;
    seed(home, gw, "old.jwt", -60);
    gw.answer("/token", json_answer(Json{{"error", "invalid_grant"}, {"error_description", line}}, 400));
    RunResult r = run({"token"}, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora: the session for " + gw.origin() + " could not be renewed (" + cut +
                         ") \u2014 run: velmora login " + gw.origin() + "\n");
  }
  {
    SCOPED_TRACE("model id and display name");
    FakeGateway gw;
    TempDir home;
    seed(home, gw, test::make_jwt_for_email("dev@example.com"));
    // The display name is 20,001 characters long, so its final "!" must be lost in the cut. The
    // second id ends in a bidirectional override, which tests escaping on text that is not
    // shortened.
    gw.answer("/v1/models", json_answer(Json{{"data", Json::array({Json{{"id", line}, {"display_name", line + "!"}},
                                                                   Json{{"id", line + "\u202e"}}})}}));
    RunResult r = run({"models"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    // The first id is far wider than the 40 column, so one space separates it from the shortened
    // name. Staying whole does not exempt an id from escaping: the override still comes out as its
    // escape.
    EXPECT_EQ(r.out, line + " " + cut + "\n" + line + "\\u202e\n");
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A token answer whose `member` carries a second request after CR LF.
FakeAnswer smuggling_tokens(const std::string& member) {
  Json tokens = {{"access_token", "a.b.c"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}};
  // The value begins like an ordinary token. If it were copied into an Authorization header, the
  // blank line would end that request and the remainder would be read as a new one. The other
  // members stay valid, so the refusal can only concern `member`.
  tokens[member] = "a.b.c\r\n\r\nGET /smuggled HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  return json_answer(tokens);
}

// Keeps the order of arrival, so comparing with a full list catches requests that are extra,
// missing or out of order.
std::vector<std::string> paths_of(const std::vector<test::LoggedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(HostileGateway, TokenWithCrLfIsRefusedAtSignIn) {
  for (const std::string member : {"access_token", "refresh_token"}) {
    SCOPED_TRACE(member);
    FakeGateway gw;
    TempDir home;
    gw.answer("/token", smuggling_tokens(member));
    RunResult r = login(gw, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message names the endpoint and the member but not the value, so no part of the token is
    // expected on the terminal.
    EXPECT_EQ(r.err, sign_in_lines(default_link(gw)) + "velmora: " + gw.url("/token") + ": `" + member +
                         "` contains a control character or space\n");
    // Nothing stored, and nothing more asked of the gateway.
    EXPECT_FALSE(test::read_credentials(home).is_object()) << test::read_file(test::credentials_path(home));
    // The bad answer must end the sign-in at once: one poll, no retry, and no later request that
    // could carry the token.
    EXPECT_EQ(paths_of(gw.requests()),
              (std::vector<std::string>{"GET /.well-known/oauth-authorization-server", "POST /device", "POST /token"}));
  }
}

// Renewal differs from sign-in because an older token exists. While that token is valid the
// refusal is only a warning; once it has ended, the command fails.
TEST(HostileGateway, TokenWithCrLfIsRefusedAtRenewal) {
  struct Case {
    const char* name;
    std::string member;
    int64_t left;  // seconds the stored token still runs
  };
  const Case k_cases[] = {
      {"access_token, old token still valid", "access_token", 300},
      {"refresh_token, old token still valid", "refresh_token", 300},
      {"access_token, old token ended", "access_token", -60},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    TempDir home;
    // Both values of `left` used here, 300 and -60, are under 900, so a renewal is attempted in
    // all three cases.
    seed(home, gw, "old.jwt", c.left);
    // Read before any command runs, so that both commands are compared with the seeded file and
    // not with what the first one left behind.
    const std::string before = test::read_file(test::credentials_path(home));
    gw.answer("/token", smuggling_tokens(c.member));

    for (const std::string command : {"token", "models"}) {
      SCOPED_TRACE(command);
      // Both commands use the same gateway. Without this, the list for "models" would also contain
      // the requests made by "token".
      gw.clear_requests();
      RunResult r = run({command}, home);
      const std::string soft = gw.url("/token") + ": `" + c.member + "` contains a control character or space";
      if (c.left > 0) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "velmora: could not renew the session (" + soft + "); using the current token\n");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "velmora: could not renew the session for " + gw.origin() + ": " + soft + "\n");
      }
      // The old session stays as it was; what goes out afterwards carries the old token only.
      EXPECT_EQ(test::read_file(test::credentials_path(home)), before);
      // One renewal attempt per command is expected. Since the refused answer is not stored, the
      // session is still due and the second command tries again.
      std::vector<std::string> want_paths = {"POST /token"};
      // The model list is requested only while the old token is valid; after a failed renewal of
      // an ended session the command stops first.
      if (command == "models" && c.left > 0) want_paths.push_back("GET /v1/models");
      EXPECT_EQ(paths_of(gw.requests()), want_paths);
      // For "token", and for an ended session, this loop has nothing to visit; the path comparison
      // above has already settled that no such request was made.
      for (const auto& request : gw.requests_to("/v1/models"))
        EXPECT_EQ(request.header("authorization"), "Bearer old.jwt");
      // Standard output is compared for "token" alone, because "models" prints the gateway's model
      // list, which this test does not set.
      if (command == "token" && c.left > 0) {
        EXPECT_EQ(r.out, "old.jwt\n");
      }
    }
  }
}

}  // namespace
}  // namespace velmora
