#include "lib/trace.hpp"

#include <gtest/gtest.h>

#include "lib/qr_code.hpp"

namespace velmora {
namespace {

TEST(TraceUrl, WithholdsUserInfoFragmentsAndQueryValues) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case k_cases[] = {
      {"plain", "https://gw.example/token", "https://gw.example/token"},
      {"port kept", "http://127.0.0.1:8080/device", "http://127.0.0.1:8080/device"},
      {"user and password", "https://user:pa55@gw.example/token", "https://gw.example/token"},
      {"fragment", "https://gw.example/token#part", "https://gw.example/token"},
      {"query values", "https://gw.example/token?tenant=acme&key=s3cret",
       "https://gw.example/token?tenant=\u2026&key=\u2026"},
      {"a pair without =", "https://gw.example/token?s3cret&a=b", "https://gw.example/token?\u2026&a=\u2026"},
      {"empty query", "https://gw.example/token?", "https://gw.example/token?"},
      {"unparsable", "not a url s3cret", "(unparsable URL)"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_url(c.in), c.want);
  }
}

TEST(QrDrawing, HalfBlocksTwoRowsPerLineInsideAQuietZone) {
  // Three rows of three modules; with the quiet zone of two the grid is 7 by 7, drawn as four
  // lines: grid rows 0-1 (quiet), 2-3 (module rows 0 and 1), 4-5 (module row 2, quiet), 6.
  const unsigned char modules[] = {1, 0, 1,  //
                                   0, 1, 1,  //
                                   0, 0, 1};
  const std::string on = "\x1b[30;107m", off = "\x1b[0m\n";
  const std::string quiet = on + "       " + off;
  EXPECT_EQ(draw_qr_modules(modules, 3, 2),
            quiet + on + "  \u2580\u2584\u2588  " + off + on + "    \u2580  " + off + quiet);
}

}  // namespace
}  // namespace velmora
