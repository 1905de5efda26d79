// Relative azimuth, scattering and glint angles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/geometry.h"

namespace {

// One row of the folding table: azm0 and azm are the two azimuths in degrees passed to
// compute_geometry, mphi the relative azimuth expected from them.
struct AzimuthCase {
  float azm0, azm, mphi;
};

TEST(Geometry, RelativeAzimuthFolding) {
  const AzimuthCase cases[] = {
      {10.0f, 350.0f, 160.0f},   // 520 -> remainder 160
      {42.0f, 42.0f, 180.0f},    // equal azimuths
      {200.0f, 20.0f, 0.0f},     // difference 180
      {-360.0f, 0.0f, 180.0f},   // -540 -> 540 -> 180, not folded further
      {-180.0f, 0.0f, 0.0f},     // exactly 360: kept by the remainder, 0 after folding
      {30.0f, 0.0f, 150.0f},
  };
  for (const auto& c : cases) {
    float mphi, mscatt, mglint;
    // The zenith angles 20 and 10 stay fixed, since only mphi is checked here.
    ocean::compute_geometry(20.0f, c.azm0, 10.0f, c.azm, mphi, mscatt, mglint);
    EXPECT_EQ(mphi, c.mphi) << c.azm0 << " " << c.azm;
  }
}

TEST(Geometry, ScatteringAndGlintAngles) {
  float mphi, mscatt, mglint;
  ocean::compute_geometry(35.5f, 30.0f, 12.25f, 0.0f, mphi, mscatt, mglint);
  EXPECT_EQ(mphi, 150.0f);
  // With a and c as in SinglePrecisionOperationOrder, a is about 0.1232 and c about 0.7956. The
  // scattering cosine is -0.1067 - 0.7956 = -0.9023, the glint cosine 0.7956 - 0.1067 = 0.6889.
  EXPECT_NEAR(mscatt, 154.46f, 0.005f);
  EXPECT_NEAR(mglint, 46.46f, 0.005f);

  // With both zenith angles zero the sine product vanishes, so the azimuth must have no effect:
  // the cosines are exactly -1 and 1.
  for (float azm : {0.0f, 77.0f, 180.0f}) {
    ocean::compute_geometry(0.0f, 10.0f, 0.0f, azm, mphi, mscatt, mglint);
    EXPECT_EQ(mscatt, 180.0f);
    EXPECT_EQ(mglint, 0.0f);
  }

  // |(0 - 79.5) - 180| = 259.5, folded to 100.5.
  ocean::compute_geometry(86.0f, 0.0f, 20.0f, 79.5f, mphi, mscatt, mglint);
  EXPECT_EQ(mphi, 100.5f);
  EXPECT_NEAR(mscatt, 97.34f, 0.005f);
}

TEST(Geometry, SinglePrecisionOperationOrder) {
  // The angles come from float arithmetic with the float constants, never
  // from double.
  const float d = 0.017453292f;
  float mphi, mscatt, mglint;
  ocean::compute_geometry(35.5f, 30.0f, 12.25f, 0.0f, mphi, mscatt, mglint);
  const float a = std::sin(35.5f * d) * std::sin(12.25f * d);
  const float c = std::cos(35.5f * d) * std::cos(12.25f * d);
  // Exact equality pins the rounding: regrouping the terms or changing a constant's digits may
  // fail here while the tolerance checks above still pass.
  EXPECT_EQ(mscatt, std::acos(std::cos(150.0f * d) * a - c) * 57.295776f);
  EXPECT_EQ(mglint, std::acos(c + std::cos(150.0f * d) * a) * 57.295776f);
}

TEST(Geometry, NotANumberAzimuthGivesNotANumberAngles) {
  float mphi, mscatt, mglint;
  ocean::compute_geometry(30.0f, std::numeric_limits<float>::quiet_NaN(), 10.0f, 0.0f, mphi, mscatt, mglint);
  // NaN compares unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(mphi));
  EXPECT_TRUE(std::isnan(mscatt));
}

}  // namespace
