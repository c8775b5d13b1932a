#include "lib/text/waiting_line.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(WaitingLine, NarrowerTerminalsGetShorterFormsThatKeepTheCountdown) {
  struct Case {
    const char* name;
    uint64_t seconds_left;
    unsigned columns;
    const char* want;
  };
  const Case k_cases[] = {
      {"width not known", 598, 0, "Waiting for confirmation \u2014 the code expires in 9:58; Ctrl-C cancels"},
      {"one column", 598, 1, "Waiting for confirmation \u2014 the code expires in 9:58; Ctrl-C cancels"},
      {"wide", 598, 80, "Waiting for confirmation \u2014 the code expires in 9:58; Ctrl-C cancels"},
      {"just fits, short of the last column", 598, 68,
       "Waiting for confirmation \u2014 the code expires in 9:58; Ctrl-C cancels"},
      {"one column less", 598, 67, "9:58 left to confirm \u2014 Ctrl-C cancels"},
      {"the short form", 598, 30, "9:58 left \u2014 Ctrl-C cancels"},
      {"the countdown alone", 598, 12, "9:58 left"},
      {"cut, the countdown first", 598, 4, "9:5"},
      {"an hour up", 3723, 0, "Waiting for confirmation \u2014 the code expires in 1:02:03; Ctrl-C cancels"},
      {"an hour up, narrow", 3723, 14, "1:02:03 left"},
      {"none left", 0, 12, "0:00 left"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waiting_text(c.seconds_left, c.columns), c.want);
  }
}

TEST(WaitingLine, TheContactingLineNamesTheGatewayAndFitsItsRow) {
  const std::string origin = "https://gw.example";
  struct Case {
    bool cancellable;
    unsigned columns;
    std::string text;
  };
  const Case k_cases[] = {
      {true, 0, "contacting https://gw.example \u2026 (Ctrl-C cancels)"},
      {true, 80, "contacting https://gw.example \u2026 (Ctrl-C cancels)"},
      {true, 49, "contacting https://gw.example \u2026 (Ctrl-C cancels)"},  // 48 columns, one short
      {true, 48, "contacting https://gw.example \u2026"},
      {false, 80, "contacting https://gw.example \u2026"},  // Ctrl-C waits for the answer
      {true, 20, "contacting https://"},                    // cut, one short of the last column
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(testing::Message() << c.columns << (c.cancellable ? " cancellable" : ""));
    EXPECT_EQ(contacting_text(origin, c.cancellable, c.columns), c.text);
  }
}

}  // namespace
}  // namespace velmora
