// Grid brackets of the angles and the wind speed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lut/bracket.h"

namespace {

// Fills slots 1 to 11 through the 1-based accessor, hence g[i - 1]. The step is 12 degrees up to
// 48 and 6 degrees from there to 84, so slot 5, holding 48, is where the spacing changes.
ocean::Array<float, 16> solar_zenith_grid() {
  ocean::Array<float, 16> thet0{};
  const float g[11] = {0, 12, 24, 36, 48, 54, 60, 66, 72, 78, 84};
  for (int i = 1; i <= 11; ++i) thet0(i) = g[i - 1];
  return thet0;
}

// A bracket as 1-based grid indices.
struct Pair {
  int lo, hi;
};

// Takes the grid as an argument so that a test can alter it. The other two angles stay at 0 and
// their brackets are dropped.
Pair solar(float mthet0, const ocean::Array<float, 16>& thet0) {
  int32_t a, b, c, d, e, f;
  ocean::set_index_inter(mthet0, 0.0f, 0.0f, thet0, a, b, c, d, e, f);
  return {a, b};
}
Pair view(float mthet) {
  int32_t a, b, c, d, e, f;
  ocean::set_index_inter(0.0f, mthet, 0.0f, solar_zenith_grid(), a, b, c, d, e, f);
  return {c, d};
}
Pair azimuth(float mphi) {
  int32_t a, b, c, d, e, f;
  ocean::set_index_inter(0.0f, 0.0f, mphi, solar_zenith_grid(), a, b, c, d, e, f);
  return {e, f};
}

TEST(SetIndexInter, SolarZenithRows) {
  const auto g = solar_zenith_grid();
  // Below 48 the row is truncate(1 + a / 12), so 47.9 gives 4.99 and row 4; from 48 to 72 it is
  // truncate(a / 6 - 3), so 53.9 gives 5.98 and row 5.
  const struct { float a; Pair p; } cases[] = {
      {0, {1, 2}},   {11.99f, {1, 2}}, {12, {2, 3}},  {24, {3, 4}},  {36, {4, 5}},   {47.9f, {4, 5}},
      {48, {5, 6}},  {48.1f, {5, 6}},  {53.9f, {5, 6}}, {54, {6, 7}}, {60, {7, 8}},   {66, {8, 9}},
      {72, {9, 10}}, {78, {9, 10}},    {80, {9, 10}}, {83.99f, {9, 10}}, {84, {10, 11}},
  };
  for (const auto& c : cases) {
    const Pair p = solar(c.a, g);
    EXPECT_EQ(p.lo, c.p.lo) << c.a;
    EXPECT_EQ(p.hi, c.p.hi) << c.a;
  }
}

TEST(SetIndexInter, SwitchUsesTheGridValueReadIntoSlotFive) {
  auto g = solar_zenith_grid();
  g(5) = 50.0f;  // 49 now falls under the 12-degree rule: truncate(1 + 49 / 12) = 5
  EXPECT_EQ(solar(49.0f, g).lo, 5);
  g(5) = 40.0f;  // 45 under the 6-degree rule: truncate(45 / 6 - 3) = 4
  EXPECT_EQ(solar(45.0f, g).lo, 4);
  // Comparisons with NaN are false, so the same 45 that gave row 4 above now matches no rule.
  g(5) = std::numeric_limits<float>::quiet_NaN();  // neither rule: cell 0 -> (1, 2)
  EXPECT_EQ(solar(45.0f, g).lo, 1);
  EXPECT_EQ(solar(45.0f, g).hi, 2);
}

TEST(SetIndexInter, ViewZenithAndAzimuthRows) {
  // View rows are 6 degrees apart: for k = 2, 6 opens row 2 and 11.99 still has 3 as its upper
  // index.
  for (int k = 1; k <= 12; ++k) {
    EXPECT_EQ(view(6.0f * (k - 1)).lo, k);
    EXPECT_EQ(view(6.0f * k - 0.01f).hi, k + 1);
  }
  EXPECT_EQ(view(5.9f).lo, 1);
  EXPECT_EQ(view(72.0f).lo, 13);
  EXPECT_EQ(view(72.0f).hi, 14);
  for (int k = 1; k <= 14; ++k) EXPECT_EQ(azimuth(12.0f * (k - 1)).lo, k);
  EXPECT_EQ(azimuth(12.0f).lo, 2);
  EXPECT_EQ(azimuth(170.0f).lo, 14);
  EXPECT_EQ(azimuth(170.0f).hi, 15);
  // Division by 12 alone would put 180 on row 16 with 17 above it; the expected pair ends at 16.
  EXPECT_EQ(azimuth(180.0f).lo, 15);
  EXPECT_EQ(azimuth(180.0f).hi, 16);
}

TEST(IndxWspeed, Rows) {
  // Speeds below 2 or from 14 up get the same index twice, so they have no second node to
  // interpolate towards. A speed on an inner node takes the cell above it: 6 gives (2, 3).
  const struct { float u, v, speed; int lo, hi; } cases[] = {
      {3, 4, 5, 1, 2},       {-6, 0, 6, 2, 3},       {0, 0, 0, 1, 1},   {1.9f, 0, 1.9f, 1, 1},
      {2, 0, 2, 1, 2},       {13.99f, 0, 13.99f, 3, 4}, {0, 14, 14, 4, 4}, {30, 0, 30, 4, 4},
      {10, 0, 10, 3, 4},
  };
  for (const auto& c : cases) {
    int32_t lo, hi;
    float speed;
    // A fresh array for each case, so the node checks below depend on this call having filled it.
    ocean::Array<float, 4> wind{};
    ocean::indx_wspeed(c.u, c.v, lo, hi, speed, wind);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(lo, c.lo) << c.speed;
    EXPECT_EQ(hi, c.hi) << c.speed;
    EXPECT_EQ(wind(1), 2.0f);
    EXPECT_EQ(wind(2), 6.0f);
    EXPECT_EQ(wind(3), 10.0f);
    EXPECT_EQ(wind(4), 14.0f);
  }
  int32_t lo, hi;
  float speed;
  ocean::Array<float, 4> wind{};
  // A NaN component must still yield usable indices, the same (1, 1) as calm wind.
  ocean::indx_wspeed(std::numeric_limits<float>::quiet_NaN(), 0.0f, lo, hi, speed, wind);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 1);
}

}  // namespace
