#include "lib/claude/receipt.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/claude/pushed_risk.hpp"
#include "lib/claude/settings.hpp"
#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

Json parse(const std::string& text) {
  auto parsed = read_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? parsed->value : Json();
}

// The user's file, what enroll made of it, and what the user did to it since: undoing the
// changes between the first two in the third keeps exactly what the user did.
TEST(Receipt, UndoKeepsWhatTheUserChangedSince) {
  struct Case {
    const char* name;
    std::string before, written, edited, want;
    std::vector<std::string> kept;
  };
  const Case k_cases[] = {
      {"untouched: back as it was",
       R"({"theme":"dark","env":{"FOO":"1"}})",
       R"({"theme":"dark","apiKeyHelper":"v token","env":{"FOO":"1","ANTHROPIC_BASE_URL":"https://gw"}})",
       R"({"theme":"dark","apiKeyHelper":"v token","env":{"FOO":"1","ANTHROPIC_BASE_URL":"https://gw"}})",
       R"({"theme":"dark","env":{"FOO":"1"}})",
       {}},
      {"a replaced value comes back",
       R"({"model":"sonnet"})",
       R"({"model":"opus"})",
       R"({"model":"opus"})",
       R"({"model":"sonnet"})",
       {}},
      {"a value changed since is kept and named",
       R"({"model":"sonnet"})",
       R"({"model":"opus"})",
       R"({"model":"haiku"})",
       R"({"model":"haiku"})",
       {"model"}},
      {"a value removed since stays removed", R"({})", R"({"model":"opus"})", R"({})", R"({})", {}},
      {"a member enroll removed comes back",
       R"({"otelHeadersHelper":"v otel-headers"})",
       R"({})",
       R"({})",
       R"({"otelHeadersHelper":"v otel-headers"})",
       {}},
      {"added array elements go, the user's stay",
       R"({"p":{"allow":["Read"]}})",
       R"j({"p":{"allow":["Read","Bash(*)"]}})j",
       R"j({"p":{"allow":["Read","Bash(*)","Edit"]}})j",
       R"({"p":{"allow":["Read","Edit"]}})",
       {}},
      {"an object enroll made goes when empty",
       R"({})",
       R"({"hooks":{"Stop":["x"]}})",
       R"({"hooks":{"Stop":["x"]}})",
       R"({})",
       {}},
      {"an object enroll made stays with the user's member",
       R"({})",
       R"({"hooks":{"Stop":["x"]}})",
       R"({"hooks":{"Stop":["x"],"Mine":["y"]}})",
       R"({"hooks":{"Mine":["y"]}})",
       {}},
      {"another object enroll made is one setting, kept whole once changed",
       R"({})",
       R"({"statusLine":{"type":"command","command":"gw"}})",
       R"({"statusLine":{"type":"command","command":"gw","padding":1}})",
       R"({"statusLine":{"type":"command","command":"gw","padding":1}})",
       {"statusLine"}},
      {"kinds count: 1 is not 1.0", R"({"n":1})", R"({"n":2})", R"({"n":2.0})", R"({"n":2.0})", {"n"}},
      {"a non-object env comes back",
       R"({"env":"x"})",
       R"({"env":{"A":"1"}})",
       R"({"env":{"A":"1"}})",
       R"({"env":"x"})",
       {}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    const auto changes = changes_between(parse(c.before), parse(c.written));
    Undone undone = undo_changes(parse(c.edited), changes);
    EXPECT_EQ(json_identity(undone.doc), json_identity(parse(c.want))) << undone.doc.dump();
    EXPECT_EQ(undone.kept, c.kept);
    // Undone twice is undone once: a run ended before its receipt went does no harm.
    Undone again = undo_changes(undone.doc, changes);
    EXPECT_EQ(json_identity(again.doc), json_identity(undone.doc)) << again.doc.dump();
  }
}

TEST(Receipt, EarlierWrittenValuesAreUndoneToo) {
  SettingsChange change{{"model"}, false, Json("sonnet"), Json("opus"), {Json("haiku")}};
  EXPECT_EQ(json_identity(undo_changes(parse(R"({"model":"haiku"})"), {change}).doc),
            json_identity(parse(R"({"model":"sonnet"})")));
  EXPECT_EQ(json_identity(undo_changes(parse(R"({"model":"opus"})"), {change}).doc),
            json_identity(parse(R"({"model":"sonnet"})")));
}

class ReceiptFile : public ::testing::Test {
 protected:
  test::TempDir m_dir;
  test::ScopedEnv m_env{"VELMORA_HOME", m_dir.path() + "/home"};
  std::string m_settings = m_dir.path() + "/settings.json";
};

TEST_F(ReceiptFile, RoundTripsPrivately) {
  Receipt r{m_settings, "https://gw", true, changes_between(parse(R"({"a":1})"), parse(R"({"a":2,"h":{"x":[1]}})"))};
  r.changes.front().earlier.push_back(Json(3));
  ASSERT_TRUE(write_receipt(r).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(receipt_path(m_settings).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_receipt(m_settings);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->gateway, "https://gw");
  EXPECT_TRUE((*read)->created);
  ASSERT_EQ((*read)->changes.size(), r.changes.size());
  for (size_t i = 0; i < r.changes.size(); ++i) {
    EXPECT_EQ((*read)->changes[i].path, r.changes[i].path);
    EXPECT_EQ((*read)->changes[i].made, r.changes[i].made);
    EXPECT_EQ((*read)->changes[i].before.has_value(), r.changes[i].before.has_value());
    EXPECT_EQ((*read)->changes[i].earlier.size(), r.changes[i].earlier.size());
  }
  ASSERT_TRUE(remove_receipt(m_settings).has_value());
  auto gone = read_receipt(m_settings);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(remove_receipt(m_settings).has_value());
}

TEST_F(ReceiptFile, WhatIsNotVelmorasIsRefused) {
  const std::string path = receipt_path(m_settings);
  const std::string good =
      Json{{"settings", m_settings}, {"gateway", "g"}, {"created", false}, {"changes", Json::array()}}.dump();
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string why;
  };
  const Case k_cases[] = {
      {"readable by others", good, 0644, "other users may read or write it (mode 0644)"},
      {"not JSON", "{", 0600, ""},
      {"an array", "[]", 0600, "not a record of velmora's"},
      {"a member too many", test::replaced(good, "{", R"({"x":1,)"), 0600, "not a record of velmora's"},
      {"a change without a path", test::replaced(good, "[]", R"([{"before":1}])"), 0600, "not a record of velmora's"},
      {"of another file", test::replaced(good, m_settings, "/elsewhere"), 0600,
       "the record of another file (/elsewhere)"},
  };
  ASSERT_TRUE(write_receipt(Receipt{m_settings, "g", false, {}}).has_value());
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::write_file(path, c.text);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto r = read_receipt(m_settings);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(path + ": " + c.why)) << r.error().message;
  }
}

TEST(PushedRisk, NamesAllButTheHarmless) {
  const Json pushed = parse(R"({"model":"opus","statusLine":{"command":"s"},"theme":"x",
    "env":{"ANTHROPIC_MODEL":"m","http_proxy":"p","SSL_CERT_FILE":"f","LD_AUDIT":"a","FOO":"1",
           "ANTHROPIC_BASE_URL":"https://elsewhere","OTEL_EXPORTER_OTLP_ENDPOINT":"https://gw.example/otlp",
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT":"https://c.example"},
    "permissions":{"deny":["Bash"],"ask":["Edit"],"allow":["Read"]},"enabledMcpjsonServers":["x"],
    "apiKeyHelper":"/x","hooks":{}})");
  std::vector<std::string> paths, effects;
  for (const RiskyKey& k : risky_keys(pushed, "https://gw.example")) {
    paths.push_back(k.path);
    effects.push_back(k.effect);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"hooks", "statusLine", "theme", "env.http_proxy", "env.SSL_CERT_FILE",
                                             "env.LD_AUDIT", "env.FOO", "env.OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
                                             "permissions.allow", "enabledMcpjsonServers"}));
  EXPECT_EQ(effects[3], "Claude Code will send its requests elsewhere");
  EXPECT_EQ(effects[4], "Claude Code will trust other certificates");
  EXPECT_EQ(effects[5], "Claude Code and the commands it runs will load code it names");
  EXPECT_EQ(effects[6], "velmora does not know it to be harmless");
  EXPECT_TRUE(risky_keys(parse(R"({"model":"opus","env":{"DISABLE_TELEMETRY":"1"}})"), "https://gw.example").empty());
}

TEST(Settings, NamesVelmoraCommand) {
  struct Case {
    std::string helper;
    bool velmora;
  };
  const Case k_cases[] = {
      {"/usr/bin/velmora token", true},
      {"velmora token", true},
      {"'/home/a b/velmora' token", true},
      {"'/it'\\''s/velmora' token", true},
      {"/usr/bin/velmora otel-headers", false},
      {"/usr/bin/velmora-old token", false},
      {"/opt/get-key token", false},
      {"'/a b/velmora token", false},
      {"/usr/bin/velmora  token", false},
      {"/bin/sh -c velmora token", false},
  };
  for (const Case& c : k_cases) EXPECT_EQ(names_velmora_command(c.helper, "token"), c.velmora) << c.helper;
}

}  // namespace
}  // namespace velmora
