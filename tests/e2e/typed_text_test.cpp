// What the user typed, quoted back in an error: at a terminal it is rendered like every outside
// text (controls, bidirectional and invisible characters escaped); a program reading standard
// error gets the text exactly as given.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/runner.hpp"
#include "support/seed.hpp"
#include "support/terminal.hpp"

namespace velmora {
namespace {

using test::RunResult;
using test::TempDir;

TEST(TypedText, QuotedInputIsRenderedAtATerminalOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string as_given;  // the error line without a terminal
    std::string rendered;  // the same line at a terminal
  };
  const Case k_cases[] = {
      {"right-to-left override in an address", {"login", "https://gw.example/\u202etxt"},
       "velmora: https://gw.example/\u202etxt: give the gateway's origin, without a path",
       "velmora: https://gw.example/\\u202etxt: give the gateway's origin, without a path"},
      {"isolate and zero-width space in a command", {"log\u2066in\u200b"},
       "velmora: unknown command log\u2066in\u200b", "velmora: unknown command log\\u2066in\\u200b"},
      {"screen clear in an address", {"login", "https://gw.example/\x1b[2J"},
       "velmora: https://gw.example/\x1b[2J: give the gateway's origin, without a path",
       "velmora: https://gw.example/\\x1b[2J: give the gateway's origin, without a path"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    RunResult piped = test::run_velmora(c.args, test::file_store_run(home));
    EXPECT_NE(piped.status, 0);
    EXPECT_TRUE(piped.err.starts_with(c.as_given + "\n")) << piped.err;

    test::LiveRun live(c.args, test::file_store_run(home), test::Terminal::yes);
    RunResult seen = live.finish();
    EXPECT_EQ(seen.status, piped.status);
    EXPECT_TRUE(seen.err.starts_with(c.rendered + "\r\n")) << seen.err;
    for (const char* raw : {"\u202e", "\u2066", "\u200b", "\x1b["})
      EXPECT_EQ(seen.err.find(raw), std::string::npos) << seen.err;
  }
}

}  // namespace
}  // namespace velmora
