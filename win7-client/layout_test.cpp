/*
 * Checks initialWindow around its limits: a roomy area, a small one, one exactly 32 larger than
 * the cap, one of 100 that falls back to the cap, and one a single unit past the exact fit.
 */
#include "win7-client/layout.hpp"

#include <gtest/gtest.h>

namespace velkoran::layout {
namespace {

TEST(InitialWindow, CentredAndCapped) {
  struct Case {
    Rect work, window;
  };
  // The last row shows the division rounding down: (1053 - 1020) / 2 = 16.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {450, 150, 1020, 740}},
      {{0, 0, 800, 560}, {16, 16, 768, 528}},
      {{100, 40, 1052, 772}, {116, 56, 1020, 740}},
      {{0, 0, 100, 100}, {-460, -320, 1020, 740}},
      {{0, 0, 1053, 773}, {16, 16, 1020, 740}},
  };
  for (const auto& c : cases) {
    const Rect got = initialWindow(c.work);
    EXPECT_EQ(got, c.window) << got.left << "," << got.top << " " << got.width << "x" << got.height;
  }
}

}  // namespace
}  // namespace velkoran::layout
