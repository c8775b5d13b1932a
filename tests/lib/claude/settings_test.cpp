/*
 * Exercises the code that finds, reads, merges and writes a JSON settings file so that it points
 * at a gateway. The tests follow the path of the data: a location comes from the environment,
 * read_settings turns the file into an ordered object, enrolled_settings lays the gateway's values
 * and helper commands over it with merge_json's rules, and write_settings replaces the file.
 * pointed_at then reads the resulting pair of base URL and helper back. Most tests run a table of
 * named cases and compare exact text, so member order, number kinds and error wording are all part
 * of what is checked. Tests that touch files work in a TempDir of their own, apart from the one
 * for paths without a parent.
 */
#include "lib/claude/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// These two values are spelled out again in the HELPER, OTEL_HELPER and BASE macros and in many
// case documents. A change here has to be made there too, or the expected texts no longer match.
constexpr const char* k_origin = "https://gw.example";
constexpr const char* k_command = "/usr/local/bin/velmora";

// A literal that doesn't parse is recorded as a failure but doesn't stop the test; the caller goes
// on with a null Json. The streamed parsed.error() is evaluated only when the expectation fails,
// so it is not called on a good result.
Json parse(const std::string& text) {
  auto parsed = read_json(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
  return parsed ? parsed->value : Json();
}

using Env = std::map<std::string, std::optional<std::string>>;
using test::ScopedEnv;

// --- paths -------------------------------------------------------------------------------

TEST(SettingsPaths, ClaudeSettingsPathFollowsTheEnvironment) {
  struct Case {
    const char* name;
    // An entry of nullopt stands for a variable that is not set, as opposed to one set to the
    // empty string; the table has a case for each.
    Env env;
    std::string want;
  };
  // CLAUDE_CONFIG_DIR, when not empty, wins over HOME and gets no .claude component, and a
  // trailing slash is not doubled: "/cfg/" gives "/cfg/settings.json". Its bytes are used as they
  // are, with neither tilde expansion nor a UTF-8 check. Without a usable HOME the result is a
  // relative path, which still has a parent directory, as write_settings demands.
  const Case k_cases[] = {
      {"config dir", {{"CLAUDE_CONFIG_DIR", "/cfg/claude"}, {"HOME", "/home/u"}}, "/cfg/claude/settings.json"},
      {"config dir with a trailing slash", {{"CLAUDE_CONFIG_DIR", "/cfg/"}, {"HOME", "/home/u"}}, "/cfg/settings.json"},
      {"empty config dir is ignored",
       {{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/home/u"}},
       "/home/u/.claude/settings.json"},
      {"home", {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", "/home/u"}}, "/home/u/.claude/settings.json"},
      {"no tilde expansion", {{"CLAUDE_CONFIG_DIR", "~/cfg"}, {"HOME", "/home/u"}}, "~/cfg/settings.json"},
      {"raw bytes", {{"CLAUDE_CONFIG_DIR", "/cfg/\xff"}, {"HOME", "/home/u"}}, "/cfg/\xff/settings.json"},
      {"empty home", {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", ""}}, ".claude/settings.json"},
      {"no home", {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", std::nullopt}}, ".claude/settings.json"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // This has to be a named object: a temporary would be destroyed at the end of its own
    // statement, before claude_settings_path() looks at the variables.
    ScopedEnv env(c.env);
    EXPECT_EQ(claude_settings_path(), c.want);
  }
}

TEST(SettingsPaths, OwnSettingsPathIsInTheHomeDirectory) {
  // The space in the directory shows that the path comes back as plain text, without the shell
  // quoting that command strings get.
  ScopedEnv env(Env{{"VELMORA_HOME", "/srv/velmora home"}});
  EXPECT_EQ(own_settings_path(), "/srv/velmora home/claude-settings.json");
}

TEST(SettingsPaths, ProgramCommandIsTheRunningExecutable) {
  auto command = program_command();
  ASSERT_TRUE(command.has_value()) << command.error().message;
  // On Linux this link names the binary that is running, so the expected value depends neither on
  // argv[0] nor on the working directory.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The build directory's path needs no quoting; the quoting itself is tested below.
  ASSERT_EQ(shell_quote(exe), exe);
  // This compares with the bare path, which is right only because the assertion before it has
  // shown that quoting leaves exe unchanged.
  EXPECT_EQ(*command, exe);
}

// --- shell_quote ---------------------------------------------------------------------------

TEST(SettingsShellQuote, QuotesOnlyWhatTheShellWouldSplitOrExpand) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Text made up only of ASCII letters, digits and + - . / _ comes back unchanged; any other byte
  // in these cases gets the whole text wrapped in single quotes. A single quote inside closes the
  // quoting, adds an escaped quote and opens it again, so a lone ' becomes six characters: the
  // opening quote, the four of '\'' and the closing quote. Empty input stays empty rather than
  // becoming a pair of quotes.
  const Case k_cases[] = {
      {"empty", "", ""},
      {"safe path", "/usr/local/bin/velmora", "/usr/local/bin/velmora"},
      {"all safe characters", "AZaz09+-./_", "AZaz09+-./_"},
      {"space", "/opt/my tools/velmora", "'/opt/my tools/velmora'"},
      {"single quote", "/home/o'neil/velmora", "'/home/o'\\''neil/velmora'"},
      {"only a quote", "'", "''\\'''"},
      {"colon", "/opt/a:b/velmora", "'/opt/a:b/velmora'"},
      {"tilde", "~/bin/velmora", "'~/bin/velmora'"},
      {"at sign", "/home/u@host/velmora", "'/home/u@host/velmora'"},
      {"dollar", "/opt/$HOME/velmora", "'/opt/$HOME/velmora'"},
      {"non-ASCII", "/home/j\xc3\xbcrgen/velmora", "'/home/j\xc3\xbcrgen/velmora'"},
      {"replacement character", "/opt/\xef\xbf\xbd/velmora", "'/opt/\xef\xbf\xbd/velmora'"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_quote(c.in), c.want);
  }
}

// --- read_settings -------------------------------------------------------------------------

TEST(SettingsRead, GivesTheObjectOrNamesThePath) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
    std::string want;                    // the object written compactly, or the error text
    // Decides how want is read: as the compact document when true, otherwise as an error text
    // whose leading PATH is a placeholder.
    bool ok;
  };
  // Each wrapper adds one level and the innermost {} one more, so 127 wrappers make the 128 levels
  // that are still accepted and 128 wrappers make 129. A wrapper's opening text is 5 characters
  // long, so in deep_bad the innermost brace follows 128 * 5 = 640 characters and is reported at
  // column 641.
  std::string deep_ok, deep_bad;
  for (int i = 0; i < 127; ++i) deep_ok += "{\"a\":";
  deep_ok += "{}" + std::string(127, '}');
  for (int i = 0; i < 128; ++i) deep_bad += "{\"a\":";
  deep_bad += "{}" + std::string(128, '}');
  // A missing file counts as an empty object, whereas a file that exists but is empty is an error.
  // Valid JSON that isn't an object is refused without a position, since the text itself parsed.
  // In "{} x" the stray x is the fourth character, hence column 4.
  const Case k_cases[] = {
      {"missing file", std::nullopt, "{}", true},
      {"object kept in order with its number kinds", R"({"b": 1, "a": 1.0, "c": -1, "d": [true, null]})",
       R"({"b":1,"a":1.0,"c":-1,"d":[true,null]})", true},
      {"whitespace around the value", " \t\r\n{}\r\n\t ", "{}", true},
      {"128 levels", deep_ok, deep_ok, true},
      {"129 levels", deep_bad, "PATH: recursion limit exceeded at line 1 column 641", false},
      {"not JSON", "hello", "PATH: expected value at line 1 column 1", false},
      {"empty file", "", "PATH: EOF while parsing a value at line 1 column 1", false},
      {"trailing garbage", "{} x", "PATH: trailing characters at line 1 column 4", false},
      {"array", "[]", "PATH: expected a JSON object", false},
      {"string", "\"settings\"", "PATH: expected a JSON object", false},
      {"number", "1", "PATH: expected a JSON object", false},
      {"null", "null", "PATH: expected a JSON object", false},
      {"not UTF-8", "{\"a\": \"\xff\"}", "PATH: stream did not contain valid UTF-8", false},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "settings.json";
    if (c.content) write_file(path, *c.content);
    auto got = read_settings(path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(write_compact(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = c.want;
      // Swaps the four characters of PATH for the real path, which differs per case and isn't
      // known when the table is built.
      want.replace(0, 4, path);
      EXPECT_EQ(got.error().message, want);
      EXPECT_EQ(got.error().kind, ErrorKind::failure);
    }
  }
}

// Only a missing file may pass for empty settings. Anything else that stops the read has to
// surface as an error, or a later write would start from an empty document.
TEST(SettingsRead, DirectoryInTheWayIsAnError) {
  TempDir dir;
  std::string path = dir / "settings.json";
  std::filesystem::create_directory(path);
  auto got = read_settings(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, path + ": Is a directory (os error 21)");
}

// --- merge_json ----------------------------------------------------------------------------

TEST(SettingsMerge, MergesByKindAndValue) {
  struct Case {
    const char* name;
    const char* old_value;
    const char* new_value;
    // Written compactly, so that the kind of a number shows: 1 and 1.0 are different texts.
    const char* want;
  };
  // Arrays merge as a union: every old element stays, even a repeated one, and a new element is
  // appended only if nothing equal is in the result yet. With ["a","b"] and ["b","c","c"], b is
  // found, the first c is appended and the second c then finds it. Equality needs the same kind,
  // also deep inside objects, but ignores member order. Objects merge by key: x keeps its place
  // and takes 3, then y and c go to the end of their objects. Any other pairing, null included,
  // takes the new value.
  const Case k_cases[] = {
      {"1 and 1.0 both kept", "[1]", "[1.0]", "[1,1.0]"},
      {"negative integer and float both kept", "[-1]", "[-1.0,-1]", "[-1,-1.0]"},
      {"true and 1 differ", "[true,\"1\"]", "[1,true]", "[true,\"1\",1]"},
      {"union without new duplicates", R"(["a","b"])", R"(["b","c","c"])", R"(["a","b","c"])"},
      {"old duplicates stay", R"(["a","a"])", R"(["b","a","b"])", R"(["a","a","b"])"},
      {"objects equal regardless of member order", R"([{"a":1,"b":[2]}])", R"([{"b":[2],"a":1}])",
       R"([{"a":1,"b":[2]}])"},
      {"objects with a member of another kind differ", R"([{"a":1}])", R"([{"a":1.0}])", R"([{"a":1},{"a":1.0}])"},
      {"objects with an extra member differ", R"([{"a":1}])", R"([{"a":1,"b":2}])", R"([{"a":1},{"a":1,"b":2}])"},
      {"nested arrays compare in order", "[[1,2]]", "[[2,1],[1,2]]", "[[1,2],[2,1]]"},
      {"null is an element like any other", "[null]", "[null,{}]", "[null,{}]"},
      {"objects merge member by member", R"({"b":1,"a":{"x":1}})", R"({"c":2,"a":{"y":2,"x":3}})",
       R"({"b":1,"a":{"x":3,"y":2},"c":2})"},
      {"empty new object keeps the old", R"({"a":1})", "{}", R"({"a":1})"},
      {"null replaces", R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {"array replaces an object", R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":[1]})"},
      {"object replaces an array", "[1]", R"({"x":1})", R"({"x":1})"},
      {"scalar replaces a scalar", "\"old\"", "2", "2"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_compact(merge_json(parse(c.old_value), parse(c.new_value))), c.want);
  }
}

// Both kinds of 1 are written as the same text, so the table above can't show this difference and
// the values are built directly. The signed 1 doesn't equal the unsigned one and is appended; the
// unsigned 1 that follows is already there, which leaves two elements.
TEST(SettingsMerge, SignedAndUnsignedOneDiffer) {
  Json old_value = Json::array({Json(std::uint64_t{1})});
  Json got = merge_json(old_value, Json::array({Json(std::int64_t{1}), Json(std::uint64_t{1})}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].is_number_unsigned());
  // is_number_integer() holds for unsigned values as well, so the second condition is what proves
  // that the element is signed.
  EXPECT_TRUE(got[1].is_number_integer() && !got[1].is_number_unsigned());
}

// --- enrolled_settings ---------------------------------------------------------------------

#define HELPER "\"apiKeyHelper\":\"/usr/local/bin/velmora token\""
// Expected only where the resulting env holds an endpoint on the gateway's origin. Like its
// neighbours it is a plain string literal, which the compiler joins with the raw literals around
// it into one expected text.
#define OTEL_HELPER "\"otelHeadersHelper\":\"/usr/local/bin/velmora otel-headers\""
#define BASE "\"ANTHROPIC_BASE_URL\":\"https://gw.example\""
// The value is the string "1", not a number. It comes after the base URL, and at the end of env
// when the file already has members there.
#define DISCOVERY "\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"1\""

// The expected order follows from the steps: apiKeyHelper is set first, in place or at the end,
// then env is taken out, with the last member moving into the gap, then pushed members are merged,
// and env is put back. For {a, env, b, c} that gives {a, env, b, c, helper}, then {a, helper, b,
// c}, then env at the end. Removing an outdated otelHeadersHelper fills the gap the same way:
// {otel, theme, helper} becomes {helper, theme}.
TEST(SettingsEnrolled, BuildsTheDocumentInOrder) {
  struct Case {
    const char* name;
    const char* doc;
    const char* pushed;  // nullptr: the gateway pushed nothing
    const char* want;
  };
  // The otelHeadersHelper cases turn on the endpoint in env. If it has the gateway's scheme, host
  // and port, with 443 implied for https, the own helper is set, even over a user's. Otherwise a
  // string ending in " otel-headers", with its leading space, counts as an earlier own helper and
  // is removed, whatever the program's path; "/opt/otel-headers" lacks the space and stays, as
  // does the number 13.
  const Case k_cases[] = {
      {"missing file", "{}", nullptr, "{" HELPER ",\"env\":{" BASE "," DISCOVERY "}}"},
      {"empty file with pushed members in the gateway's order", "{}",
       R"({"model":"opus","env":{"FOO":"bar"},"permissions":{"allow":["Read"]},"theme":"dark"})",
       "{" HELPER R"(,"model":"opus","permissions":{"allow":["Read"]},"theme":"dark","env":{)" BASE "," DISCOVERY
       R"(,"FOO":"bar"}})"},
      {"env then model", R"({"env":{"HTTPS_PROXY":"http://proxy:3128"},"model":"opus"})",
       R"({"theme":"dark","env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example/otlp"}})",
       "{" HELPER R"(,"model":"opus","theme":"dark",)" OTEL_HELPER R"(,"env":{"HTTPS_PROXY":"http://proxy:3128",)" BASE
       "," DISCOVERY R"(,"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example/otlp"}})"},
      {"removing env moves the last member into its place", R"({"a":1,"env":{},"b":2,"c":3})", nullptr,
       R"({"a":1,)" HELPER R"(,"b":2,"c":3,"env":{)" BASE "," DISCOVERY "}}"},
      {"env as a string is replaced", R"({"env":"HTTPS_PROXY=x","model":"opus"})", R"({"env":{"FOO":"bar"}})",
       "{" HELPER R"(,"model":"opus","env":{)" BASE "," DISCOVERY R"(,"FOO":"bar"}})"},
      {"env as an array is replaced", R"({"model":"opus","env":["A=1"]})", nullptr,
       R"({"model":"opus",)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"existing env members kept in place, base URL replaced in place",
       R"({"apiKeyHelper":"my-own-helper","env":{"HTTPS_PROXY":"http://p",)"
       R"("ANTHROPIC_BASE_URL":"https://old.example","NO_PROXY":"localhost"}})",
       nullptr, "{" HELPER R"(,"env":{"HTTPS_PROXY":"http://p",)" BASE R"(,"NO_PROXY":"localhost",)" DISCOVERY "}}"},
      {"pushed env overrides the base URL", "{}", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example/proxy"}})",
       "{" HELPER R"(,"env":{"ANTHROPIC_BASE_URL":"https://gw.example/proxy",)" DISCOVERY "}}"},
      {"pushed apiKeyHelper merges into the existing member", "{}",
       R"({"model":"opus","apiKeyHelper":"gateway-helper"})",
       R"({"apiKeyHelper":"gateway-helper","model":"opus","env":{)" BASE "," DISCOVERY "}}"},
      {"pushed array merges as a union", R"({"permissions":{"allow":["a","b"]}})",
       R"({"permissions":{"allow":["b","c","c"]}})",
       R"({"permissions":{"allow":["a","b","c"]},)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"pushed object merges member by member", R"({"permissions":{"deny":["x"],"allow":["a"]}})",
       R"({"permissions":{"ask":["q"],"allow":["b"]}})",
       R"({"permissions":{"deny":["x"],"allow":["a","b"],"ask":["q"]},)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"pushed scalar replaces an object", R"({"statusLine":{"type":"command","command":"x"}})",
       R"({"statusLine":false})", R"({"statusLine":false,)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"pushed env that is not an object takes its place at the top level", "{}", R"({"env":"x","model":"m"})",
       "{" HELPER R"(,"env":{)" BASE "," DISCOVERY R"(},"model":"m"})"},
      {"endpoint in the file names the gateway",
       R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example:443/v1/traces"}})", nullptr,
       "{" HELPER "," OTEL_HELPER R"(,"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example:443/v1/traces",)" BASE
       "," DISCOVERY "}}"},
      {"earlier own helper removed when the endpoint is gone",
       R"({"apiKeyHelper":"/old/velmora token","otelHeadersHelper":"/old/velmora otel-headers",)"
       R"("model":"opus","env":{}})",
       nullptr, "{" HELPER R"(,"model":"opus","env":{)" BASE "," DISCOVERY "}}"},
      {"earlier own helper removed when the endpoint names another gateway",
       R"({"otelHeadersHelper":"'/opt/my tools/velmora' otel-headers","theme":"dark",)"
       R"("env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://collector.example"}})",
       nullptr,
       "{" HELPER R"(,"theme":"dark","env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://collector.example",)" BASE
       "," DISCOVERY "}}"},
      {"endpoint that is not a string names nothing",
       R"({"otelHeadersHelper":" otel-headers","env":{"OTEL_EXPORTER_OTLP_ENDPOINT":["https://gw.example"]}})", nullptr,
       "{" HELPER R"(,"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":["https://gw.example"],)" BASE "," DISCOVERY "}}"},
      {"user's own helper kept", R"({"otelHeadersHelper":"/opt/headers.sh","env":{}})", nullptr,
       R"({"otelHeadersHelper":"/opt/headers.sh",)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"user's helper without the space before otel-headers kept", R"({"otelHeadersHelper":"/opt/otel-headers"})",
       nullptr, R"({"otelHeadersHelper":"/opt/otel-headers",)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"helper that is not a string kept", R"({"otelHeadersHelper":13})", nullptr,
       R"({"otelHeadersHelper":13,)" HELPER R"(,"env":{)" BASE "," DISCOVERY "}}"},
      {"user's own helper replaced when telemetry goes to the gateway",
       R"({"otelHeadersHelper":"/opt/headers.sh",)"
       R"("env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example/otlp"}})",
       nullptr,
       "{" OTEL_HELPER "," HELPER R"(,"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example/otlp",)" BASE
       "," DISCOVERY "}}"},
      {"endpoint of another scheme does not name the gateway",
       R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"http://gw.example/otlp"}})", nullptr,
       "{" HELPER R"(,"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"http://gw.example/otlp",)" BASE "," DISCOVERY "}}"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    // Stays nullopt when nothing was pushed. A pushed env that is an object is merged into env
    // after the base URL is set, so it can override it. One that isn't an object is merged like
    // any top-level member and then overwritten by the built env, which is why env comes before
    // model in that case.
    std::optional<Json> pushed;
    if (c.pushed) pushed = parse(c.pushed);
    EXPECT_EQ(write_compact(enrolled_settings(parse(c.doc), k_origin, k_command, pushed)), c.want);
  }
}

// Quoting is the caller's job: enrolled_settings only appends " token" or " otel-headers" outside
// the quotes. The shell then sees the program and one argument, and quoting again inside would
// turn the quotes into part of the file name.
TEST(SettingsEnrolled, QuotedCommandIsUsedAsGiven) {
  Json got = enrolled_settings(parse(R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example"}})"), k_origin,
                               shell_quote("/opt/o'neil tools/velmora"), std::nullopt);
  EXPECT_EQ(got["apiKeyHelper"], "'/opt/o'\\''neil tools/velmora' token");
  EXPECT_EQ(got["otelHeadersHelper"], "'/opt/o'\\''neil tools/velmora' otel-headers");
}

TEST(SettingsEnrolled, RunningTwiceGivesTheSameFile) {
  struct Case {
    const char* name;
    const char* doc;
    const char* pushed;
  };
  // The second case mixes 1 and 1.0 in one array. The first run gives ["a",1,"b",1.0], and the
  // second adds nothing only if writing and reading keep 1.0 a float. In the last case the pushed
  // helper has to win again after the own one has been set a second time.
  const Case k_cases[] = {
      {"missing file, nothing pushed", "{}", nullptr},
      {"user settings with pushed members",
       R"({"env":{"HTTPS_PROXY":"http://p","OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example/otlp"},)"
       R"("model":"opus","otelHeadersHelper":"/old/velmora otel-headers","permissions":{"allow":["a",1]}})",
       R"({"permissions":{"allow":["b",1.0],"deny":[{"x":1}]},"env":{"FOO":"bar","LIST":[1,2]},)"
       R"("cleanupPeriodDays":30})"},
      {"user's own telemetry helper", R"({"otelHeadersHelper":"/opt/headers.sh","theme":"dark"})",
       R"({"theme":"light","apiKeyHelper":"gateway-helper"})"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "settings.json";
    write_file(path, c.doc);
    std::optional<Json> pushed;
    if (c.pushed) pushed = parse(c.pushed);
    std::vector<std::string> files;
    // The second run reads what the first one wrote, so the check covers the whole round through
    // the file and not just the merge.
    for (int run = 0; run < 2; ++run) {
      auto doc = read_settings(path);
      ASSERT_TRUE(doc.has_value()) << doc.error().message;
      ASSERT_TRUE(write_settings(path, enrolled_settings(*doc, k_origin, k_command, pushed)).has_value());
      files.push_back(read_file(path));
    }
    EXPECT_EQ(files[1], files[0]);
  }
}

// --- write_settings ------------------------------------------------------------------------

TEST(SettingsWrite, WritesPrettyJsonWithAFinalNewline) {
  TempDir dir;
  // Neither a nor b exists yet, so the write has to create the missing parent directories.
  std::string path = dir / "a/b/settings.json";
  Json doc = parse(R"({"apiKeyHelper":"/usr/local/bin/velmora token","empty":{},"none":[],)"
                   R"("list":[1,1.5,-2,true,null],"text":"j\u00fcrgen \"q\"\\\n\u0001",)"
                   R"("env":{"A":"1"}})");
  ASSERT_TRUE(write_settings(path, doc).has_value());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"apiKeyHelper\": \"/usr/local/bin/velmora token\",\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    1.5,\n"
            "    -2,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"text\": \"j\xc3\xbcrgen \\\"q\\\"\\\\\\n\\u0001\",\n"
            "  \"env\": {\n"
            "    \"A\": \"1\"\n"
            "  }\n"
            "}\n");
  // The new content goes through a temporary file in the same directory, which must be gone once
  // the write has succeeded.
  EXPECT_EQ(test::dir_listing(dir / "a/b"), std::vector<std::string>{"settings.json"});
}

// A replaced file is never loosened: it keeps a mode tighter than the default, loses any write
// bit of group and others, and its other wider bits are not carried over.
TEST(SettingsWrite, ReplacesTheFileNeverLooserThanBefore) {
  struct Case {
    std::optional<mode_t> old_mode;  // nullopt: no file before
    mode_t umask;
    mode_t want;
  };
  // Each expected mode is 0644 with the bits taken away that the umask forbids and, where there
  // was a file, those that the old mode lacked. So 0640 stays 0640, 0777 drops to 0644 even under
  // umask 000, and a new file under 077 gets 0600.
  const Case k_cases[] = {
      {0600, 022, 0600},         {0640, 022, 0640},         {0400, 022, 0400},         {0644, 022, 0644},
      {0664, 022, 0644},         {0666, 000, 0644},         {0777, 000, 0644},         {0755, 022, 0644},
      {0600, 000, 0600},         {std::nullopt, 022, 0644}, {std::nullopt, 000, 0644}, {std::nullopt, 077, 0600},
      {std::nullopt, 002, 0644},
  };
  for (const Case& c : k_cases) {
    // A case without an old file shows up as "old 0" here.
    SCOPED_TRACE(fmt::format("old {:o}, umask {:03o}", c.old_mode.value_or(0), c.umask));
    TempDir dir;
    std::string path = dir / "settings.json";
    if (c.old_mode) {
      write_file(path, "{\"old\": true}\n");
      // Set after the content is written, because a mode given at creation would be cut by the
      // umask, and 0400 would get in the way of writing.
      ASSERT_EQ(::chmod(path.c_str(), *c.old_mode), 0);
    }
    // The umask belongs to the whole process, so it is changed for the one call only and restored
    // before any assertion can leave the test early.
    mode_t old_umask = ::umask(c.umask);
    auto written = write_settings(path, parse(R"({"new":1})"));
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_file(path), "{\n  \"new\": 1\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type from st_mode but keeps the setuid, setgid and sticky bits, so
    // these have to be clear too.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(test::dir_listing(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

// A bare file name and an empty path both lack a directory part and are refused. Unlike the other
// write errors, this message doesn't start with the path.
TEST(SettingsWrite, PathWithoutParent) {
  for (const char* path : {"settings.json", ""}) {
    SCOPED_TRACE(path);
    auto written = write_settings(path, Json::object());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "settings path has no parent");
  }
}

TEST(SettingsWrite, FailureNamesTheSettingsPathAndLeavesTheOldFile) {
  // Has to match the name write_settings builds for its temporary file. The pid is right because
  // the call runs in this same process; with another name the first case would block nothing and
  // the write would succeed.
  const std::string tmp_name = fmt::format(".settings.{}.tmp", ::getpid());
  struct Case {
    const char* name;
    std::string target;                     // relative to the temporary directory
    std::vector<std::string> make_dirs;     // made before the write
    std::vector<std::string> make_files;    // made before the write, holding "old"
    std::string want_error;                 // after the settings path
    // Left empty where that directory can't exist, and the listing is then skipped.
    std::vector<std::string> want_entries;  // of the settings file's directory, afterwards
  };
  // The first case puts a directory where the temporary file should go, so opening it fails and
  // the old settings stay. In the second the temporary file is written but can't be renamed over a
  // directory, and the listing shows that it was removed again. In the third a regular file stands
  // where a parent directory is needed.
  const Case k_cases[] = {
      {"temporary file cannot be created",
       "settings.json",
       {tmp_name},
       {"settings.json"},
       ": Is a directory (os error 21)",
       {tmp_name, "settings.json"}},
      {"rename over a directory",
       "settings.json",
       {"settings.json/keep"},
       {},
       ": Is a directory (os error 21)",
       {"settings.json"}},
      {"directory cannot be made", "file/sub/settings.json", {}, {"file"}, ": Not a directory (os error 20)", {}},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& d : c.make_dirs) std::filesystem::create_directories(dir / d);
    for (const auto& f : c.make_files) write_file(dir / f, "old");
    std::string path = dir / c.target;
    auto written = write_settings(path, parse(R"({"new":1})"));
    ASSERT_FALSE(written.has_value());
    // The message names the settings path even when the step that failed was on the temporary
    // file.
    EXPECT_EQ(written.error().message, path + c.want_error);
    for (const auto& f : c.make_files) EXPECT_EQ(read_file(dir / f), "old") << f;
    if (!c.want_entries.empty()) {
      EXPECT_EQ(test::dir_listing(std::filesystem::path(path).parent_path()), c.want_entries);
    }
  }
}

// --- pointed_at ----------------------------------------------------------------------------

TEST(SettingsPointedAt, GivesThePairAsWrittenOrNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<SettingsPointer> want;
  };
  // Both values must be strings, and they are returned unchecked: "not a url" and another
  // program's helper come back just as written. Everything else, from a wrong type to malformed
  // JSON or a missing file, gives the same nullopt, so a caller can't tell these apart.
  const Case k_cases[] = {
      {"enrolled file",
       R"({"apiKeyHelper":"/usr/local/bin/velmora token","env":{"ANTHROPIC_BASE_URL":"https://gw.example"}})",
       SettingsPointer{"https://gw.example", "/usr/local/bin/velmora token"}},
      {"another program's helper", R"({"env":{"ANTHROPIC_BASE_URL":"not a url"},"apiKeyHelper":"other-tool"})",
       SettingsPointer{"not a url", "other-tool"}},
      {"apiKeyHelper a number", R"({"apiKeyHelper":7,"env":{"ANTHROPIC_BASE_URL":"https://gw.example"}})",
       std::nullopt},
      {"no apiKeyHelper", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example"}})", std::nullopt},
      {"env lacking ANTHROPIC_BASE_URL", R"({"apiKeyHelper":"x","env":{"OTHER":"y"}})", std::nullopt},
      {"base URL not a string", R"({"apiKeyHelper":"x","env":{"ANTHROPIC_BASE_URL":null}})", std::nullopt},
      {"env not an object", R"({"apiKeyHelper":"x","env":"ANTHROPIC_BASE_URL=https://gw.example"})", std::nullopt},
      {"malformed file", R"({"apiKeyHelper":"x",)", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "settings.json";
    if (c.content) write_file(path, *c.content);
    EXPECT_EQ(pointed_at(path), c.want);
  }
}

// A directory can't be read as a file whoever runs the test, whereas a file without read
// permission would still open for root. The error that read_settings reports for it becomes
// nullopt here.
TEST(SettingsPointedAt, UnreadableFileGivesNothing) {
  TempDir dir;
  EXPECT_EQ(pointed_at(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace velmora
