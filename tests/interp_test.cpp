// The interpolation primitive: interval choice, extrapolation, degenerate
// point lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "interp/interp.h"

namespace {

using ocean::interp;

// x and y run in parallel and must have equal length, because the point count passed to interp
// comes from x alone.
struct InterpCase {
  const char* what;
  std::vector<float> x, y;
  float xin;
  float expected;
};

// Points outside the grid extend the nearest segment: for six points at 6, t = (6 - 4) / 1 = 2 and
// (9 - 6) * 2 + 6 = 12. The zero-width rows match a divisor of 1: at 1, t = -1 and (3 - 1) * -1 +
// 1 = -1.
TEST(Interp, TableOfCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<InterpCase> cases = {
      {"no points", {}, {}, 3.0f, 0.0f},
      {"one point, far away", {1.0f}, {5.0f}, 1000.0f, 5.0f},
      {"one point, not a number", {1.0f}, {5.0f}, nan, 5.0f},
      {"two points, inside", {0, 12}, {1, 3}, 6.0f, 2.0f},
      {"two points, below", {0, 12}, {1, 3}, -6.0f, 0.0f},
      {"two points, above", {0, 12}, {1, 3}, 18.0f, 4.0f},
      {"interior abscissa takes the lower interval", {0, 1, 2}, {5, 7, 4}, 1.0f, 7.0f},
      {"last abscissa", {0, 1, 2}, {5, 7, 4}, 2.0f, 4.0f},
      {"first abscissa", {0, 1, 2}, {5, 7, 4}, 0.0f, 5.0f},
      {"beyond the last segment", {0, 1, 2}, {5, 7, 4}, 3.0f, 1.0f},
      {"zero width, at it", {2, 2}, {1, 3}, 2.0f, 1.0f},
      {"zero width, above", {2, 2}, {1, 3}, 3.0f, 3.0f},
      {"zero width, below", {2, 2}, {1, 3}, 1.0f, -1.0f},
      {"six points below the grid", {0, 1, 2, 3, 4, 5}, {0, 2, 3, 5, 6, 9}, -1.0f, -2.0f},
      {"six points above the grid", {0, 1, 2, 3, 4, 5}, {0, 2, 3, 5, 6, 9}, 6.0f, 12.0f},
      {"not a number, two points", {0, 1}, {1, 2}, nan, 0.0f},
  };
  for (const auto& c : cases) {
    // The preset makes a call that leaves yout unwritten fail, even where 0 is expected.
    float yout = -12345.0f;
    interp(static_cast<int>(c.x.size()), c.xin, c.x.data(), c.y.data(), yout);
    EXPECT_EQ(yout, c.expected) << c.what;
  }
}

TEST(Interp, OperationOrderIsDifferenceTimesFractionPlusStart) {
  // (y2 - y1) * t + y1 with t = (xin - x1) / d, rounded at every step; at
  // t = 1 this need not give y2 exactly.
  const float x[2] = {0.0f, 1.0f};
  // Neither 0.1 nor 0.7 is exact in binary, so a different order of operations can show up in the
  // last bit.
  const float y[2] = {0.1f, 0.7f};
  float yout;
  interp(2, 1.0f, x, y, yout);
  EXPECT_EQ(yout, (0.7f - 0.1f) * 1.0f + 0.1f);
  const float x3[2] = {12.0f, 24.0f};
  interp(2, 17.3f, x3, y, yout);
  // t is about 0.4417, which gives about 0.365.
  const float t = (17.3f - 12.0f) / (24.0f - 12.0f);
  EXPECT_EQ(yout, (0.7f - 0.1f) * t + 0.1f);
}

}  // namespace
