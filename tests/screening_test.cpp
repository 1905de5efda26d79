// Screening decisions and the final code and quality level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/screening.h"

namespace {

using ocean::One;

// Feeds edge values to the screening functions and checks the codes, flags and yes-or-no answers
// they give. The functions pass their findings on through a shared One: the screening steps set
// qcontrol and the two ratio flags, and fill_qaflag_ocean merges these into one final code and a
// quality level. Cases that need a One get a new or copied one, so nothing carries over from the
// case before.
TEST(Screening, GlintBand) {
  // The band is open at 30 and closed at 40: 30 gives 0, 30.001 gives 10, 40 still gives 10 and
  // 40.001 gives 0.
  const struct { float glint; int code; } cases[] = {{30.0f, 0}, {30.001f, 10}, {40.0f, 10}, {40.001f, 0}, {20.0f, 0}};
  for (const auto& c : cases) {
    One one{};
    ocean::mark_glint_band(c.glint, one);
    EXPECT_EQ(one.qcontrol, c.code) << c.glint;
  }
}

TEST(Screening, GeometryBoundsAreInclusive) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The next float above 84, so the case fails unless the limit is exactly 84.
  const float above84 = std::nextafter(84.0f, 100.0f);
  const struct { float sza, vza, phi; bool pass; } cases[] = {
      {84, 72, 180, true}, {84, 72, 0, true},  {0, 0, 0, true},   {above84, 10, 10, false},
      {-0.001f, 10, 10, false}, {10, 72.01f, 10, false}, {10, 10, 180.01f, false}, {nan, 10, 10, false},
      {10, nan, 10, false}, {10, 10, nan, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ocean::geometry_in_tables(c.sza, c.vza, c.phi), c.pass) << c.sza;
}

TEST(Screening, RatioFlagsAndGate) {
  const struct {
    float glint, r1, r3;
    int off, in;
    bool gate;
  } cases[] = {
      {50, 0.375f, 0.5f, 1, 0, true},   // quotient exactly 0.75
      {50, 0.31f, 0.4f, 0, 0, true},    // above 40 the gate is open anyway
      {40, 0.9f, 1.0f, 0, 1, true},     // glint exactly 40: only the in-glint flag
      {40, 0.2f, 0.2f, 0, 0, false},
      {20, 0.1f, 0.0f, 0, 0, false},    // band 3 zero
      {20, 0.0f, 0.2f, 0, 0, false},    // band 1 not positive
      {20, 0.1f, 0.2f, 0, 1, true},
  };
  // At glint 50 a band 1 to band 3 quotient of 0.75 sets the off-glint flag and 0.31 / 0.4, about
  // 0.775, does not. At glint 40 a quotient of 0.9 opens the gate, while 0.2 / 0.2 = 1 keeps it
  // shut.
  for (const auto& c : cases) {
    One one{};
    one.ref_meas(1) = c.r1;
    one.ref_meas(3) = c.r3;
    EXPECT_EQ(ocean::processing_gate(c.glint, one), c.gate) << c.glint << " " << c.r1;
    EXPECT_EQ(one.ratio_flag_offglint, c.off);
    EXPECT_EQ(one.ratio_flag_inglint, c.in);
  }
  // The in-glint threshold is the float nearest 0.95.
  One one{};
  one.ref_meas(3) = 1.0f;
  one.ref_meas(1) = 0.95f;
  EXPECT_TRUE(ocean::processing_gate(35.0f, one));
  one = One{};
  one.ref_meas(3) = 1.0f;
  one.ref_meas(1) = std::nextafter(0.95f, 1.0f);
  EXPECT_FALSE(ocean::processing_gate(35.0f, one));
}

TEST(Screening, LowSignalTests) {
  const float ray = 0.02f;
  // Band 4 is judged by its multiple of ray: 0.9 gives code 20, 1.1 and 1.2 give code 3, and 1.5
  // or the 25 of the last case gives none.
  const struct { float r4; int code, special; } cases[] = {
      {0.9f * ray, 20, 1}, {1.2f * ray, 3, 2}, {1.5f * ray, 0, 0}, {1.1f * ray, 3, 2}, {0.5f, 0, 0},
  };
  for (const auto& c : cases) {
    One one{};
    one.ref_meas(4) = c.r4;
    int32_t special = 0;
    ocean::low_signal_tests(ray, one, special);
    EXPECT_EQ(one.qcontrol, c.code) << c.r4;
    EXPECT_EQ(special, c.special) << c.r4;
  }
}

TEST(Screening, MissingValuesInBandsTwoToSeven) {
  One one{};
  for (int b = 1; b <= 7; ++b) one.ref_meas(b) = 0.1f;
  EXPECT_FALSE(ocean::missing_value(one));
  one.ref_meas(1) = 99999.0f;  // band 1 is never tested
  EXPECT_FALSE(ocean::missing_value(one));
  // Each band is spoiled alone in a copy, so a hit can only come from that band.
  for (int b = 2; b <= 7; ++b) {
    // NaN compares false with every number, so a plain test for values of 99999 and above would
    // miss it.
    for (float bad : {99999.0f, 1e6f, std::numeric_limits<float>::quiet_NaN()}) {
      One o = one;
      o.ref_meas(b) = bad;
      EXPECT_TRUE(ocean::missing_value(o)) << b;
    }
  }
  one.ref_meas(7) = 99998.99f;
  EXPECT_FALSE(ocean::missing_value(one));
}

TEST(Screening, ReportedThicknessTests) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct { float t550; int special; int code; bool console; } cases[] = {
      {5.0f, 0, 0, false},   {5.0001f, 2, -9, false}, {nan, 2, -9, false},   {-0.01f, 2, -8, false},
      {-0.005f, 0, 9, false}, {-0.005f, 2, 9, true},  {0.0f, 2, 0, true},    {0.3f, 0, 0, false},
  };
  for (const auto& c : cases) {
    One one{};
    EXPECT_EQ(ocean::reported_thickness_tests(c.t550, c.special, one), c.console) << c.t550;
    EXPECT_EQ(one.qcontrol, c.code) << c.t550;
  }
  One one{};
  one.qcontrol = 8;  // a thickness of 0 keeps the averaging's code
  ocean::reported_thickness_tests(0.0f, 0, one);
  EXPECT_EQ(one.qcontrol, 8);
}

TEST(FillQaflagOcean, CodesAndQualityLevels) {
  // A negative code stays as it is with quality 0, whatever the flags. Otherwise a ratio flag
  // replaces the code: 10 with the in-glint flag becomes 12, and 8 with the off-glint flag becomes
  // 14.
  const struct { int code, in, off, final_code, quality; } cases[] = {
      {0, 0, 0, 0, 3},   {3, 0, 0, 3, 1},    {8, 0, 0, 8, 1},    {9, 0, 0, 9, 0},   {10, 0, 0, 10, 1},
      {20, 0, 0, 20, 3}, {0, 1, 0, 12, 0},   {8, 0, 1, 14, 2},   {10, 1, 0, 12, 0}, {-6, 1, 0, -6, 0},
      {-8, 0, 1, -8, 0}, {-9, 0, 0, -9, 0},
  };
  for (const auto& c : cases) {
    One one{};
    one.qcontrol = c.code;
    one.ratio_flag_inglint = c.in;
    one.ratio_flag_offglint = c.off;
    int32_t quality = 0;
    ocean::fill_qaflag_ocean(quality, one);
    EXPECT_EQ(one.qcontrol, c.final_code) << c.code;
    EXPECT_EQ(quality, c.quality) << c.code;
  }
}

}  // namespace
