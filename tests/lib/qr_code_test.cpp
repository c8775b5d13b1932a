#include "lib/qr_code.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(QrCodeDrawing, HalfBlocksTwoRowsPerLineInsideAQuietZone) {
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

TEST(QrCodeQuietZone, FourModulesWhenTheyFit) {
  struct Case {
    int width;
    unsigned columns;
    int quiet;
  };
  const Case k_cases[] = {
      {29, 0, 4},   // width not known
      {29, 80, 4},  //
      {29, 37, 4},  // exactly
      {29, 36, 3},  //
      {29, 33, 2},  //
      {29, 31, 1},  //
      {29, 29, 1},  // no room at all: still one
      {29, 20, 1},  //
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(testing::Message() << c.width << " modules on " << c.columns << " columns");
    EXPECT_EQ(quiet_zone_for(c.width, c.columns), c.quiet);
  }
  // Drawn four modules around: two blank lines above and below, four columns each side.
  const unsigned char modules[] = {1};
  const std::string on = "\x1b[30;107m", off = "\x1b[0m\n", blank = on + std::string(9, ' ') + off;
  EXPECT_EQ(draw_qr_modules(modules, 1, 4), blank + blank + on + "    \u2580    " + off + blank + blank);
}

}  // namespace
}  // namespace velmora
