#include "lib/text/qr_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

TEST(QrCode, QuietZoneFourModulesWhenTheyFitAndNoCodeBelowTwo) {
  struct Case {
    int width;
    unsigned columns;
    std::optional<int> quiet;
  };
  const Case k_cases[] = {
      {29, 0, 4},              // width not known
      {29, 80, 4},             //
      {29, 37, 4},             // exactly
      {29, 36, 3},             //
      {29, 33, 2},             // the least a scanner reads
      {29, 32, std::nullopt},  // one module each side: not drawn
      {29, 31, std::nullopt},  //
      {29, 29, std::nullopt},  // no room at all
      {29, 20, std::nullopt},  // would wrap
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

TEST(QrCode, HalfBlocksTwoRowsPerLineInsideAQuietZone) {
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

// The library draws a link of 51 bytes as 29 modules (version 3 at level L): from 33 columns
// with a quiet zone of two, below that not at all, with the width it needs.
TEST(QrCode, ALinkTooWideForTheTerminalIsNotDrawn) {
  const std::string link = "http://127.0.0.1:45678/activate?user_code=WDJB-MJHT";
  struct Case {
    unsigned columns;
    bool drawn;
  };
  for (const Case& c : {Case{120, true}, Case{33, true}, Case{32, false}, Case{20, false}}) {
    SCOPED_TRACE(c.columns);
    auto qr = qr_code_text(link, c.columns);
    ASSERT_TRUE(qr.has_value()) << "libqrencode4 is not installed here: the QR code of the sign-in link needs it";
    EXPECT_EQ(qr->needed_columns, 33u);
    EXPECT_EQ(!qr->drawn.empty(), c.drawn);
    if (!c.drawn) continue;
    // Every row as wide as the code and its quiet zone, none wider than the terminal.
    const std::string first = qr->drawn.substr(0, qr->drawn.find('\n'));
    size_t cells = 0;
    for (size_t i = first.find('m') + 1; i < first.size() && first[i] != '\x1b'; ++i)
      cells += (static_cast<unsigned char>(first[i]) & 0xC0) != 0x80;
    EXPECT_EQ(cells, c.columns >= 37 ? 37u : 33u) << qr->drawn;
  }
}

}  // namespace
}  // namespace velmora
