// Derived quantities of one solution.
#include <gtest/gtest.h>

#include <cmath>

#include "inversion/invervar.h"
#include "lut/bracket.h"

namespace {

using namespace ocean;

// The suite shares one synthetic table set with simple values, so that each expected result can be
// worked out by hand. A test builds its state with inputs(), passes it to run() and compares the
// derived quantities with the table formulas.
class Invervar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() gives up the smart pointer's ownership; TearDownTestSuite frees the tables through
    // TablesDeleter.
    tables_ = allocate_tables().release();
    Tables& t = *tables_;
    for (int iws = 1; iws <= 4; ++iws) {
      const float w = static_cast<float>(iws);
      for (int ic = 1; ic <= 5; ++ic) {
        for (int b = 1; b <= 7; ++b) {
          // Small-mode entries are filled for ic 1 to 4 only, big-mode entries for 1 to 5.
          if (ic <= 4) {
            // Growing with the wind index, this value reveals which index was used: 2.1 at index
            // 1, 2.2 at index 2.
            t.extsmall(iws, ic, b) = 2.0f + 0.1f * w;
            t.albedosmall(iws, ic, b) = 0.98f;
            t.backscttsmall(iws, ic, b) = 0.15f + 0.01f * w;
            t.assymsmall(iws, ic, b) = 0.65f;
          }
          t.extbig(iws, ic, b) = 1.0f;
          t.albedobig(iws, ic, b) = 0.9f;
          t.backscttbig(iws, ic, b) = 0.05f;
          t.assymbig(iws, ic, b) = 0.78f;
        }
        for (int m = 1; m <= 4; ++m) {
          // The wind factor cancels in a ratio of moments: the third over the second is 1.5 at
          // every wind index.
          if (ic <= 4) t.momentssmall(iws, ic, m) = 0.01f * m * (1.0f + 0.1f * w);
          t.momentsbig(iws, ic, m) = 0.5f * m;
        }
        if (ic <= 4) t.ccnsmall(iws, ic) = 0.3f + 0.1f * w;
      }
    }
  }
  static void TearDownTestSuite() { TablesDeleter{}(tables_); }

  struct Inputs {
    One one{};
    Array<float, kNwav, kNsmall> rsf{}, tsf{};
    Array<float, kNwav, kNbig> rbf{}, tbf{};
    Array<float, kNtau, kNwav, kNsmall> rs_tau{};
    int32_t iws1 = 0, iws2 = 0;
    float wspeed = 0.0f;
    Array<float, 4> wind{};
  };

  // Splits tau550 by weight and gives all seven bands the same thickness. Fluxes are set only for
  // small mode 2 and big mode 3, the pair that run() passes on, so changing one place means
  // changing the other.
  static Inputs inputs(float tau550, float weight, float ws) {
    Inputs in;
    in.one.tau550_small = tau550 * weight;
    in.one.tau550_big = tau550 - in.one.tau550_small;
    for (int b = 1; b <= 7; ++b) {
      in.one.tau_wav_small(b) = in.one.tau550_small;
      in.one.tau_wav_big(b) = in.one.tau550_big;
      in.rsf(b, 2) = 0.3f;
      in.tsf(b, 2) = 0.8f;
      in.rbf(b, 3) = 0.2f;
      in.tbf(b, 3) = 0.7f;
      in.rs_tau(1, b, 1) = 0.1f;
    }
    // Fills the wind indices, speed and grid that run() hands to compute_invervar.
    indx_wspeed(ws, 0.0f, in.iws1, in.iws2, in.wspeed, in.wind);
    return in;
  }

  static DerivedQuantities run(const Inputs& in, float mthet0) {
    DerivedQuantities q{};
    compute_invervar(*tables_, in.one, 2, 3, in.iws1, in.iws2, in.wspeed, in.wind, mthet0, in.rsf, in.tsf, in.rbf,
                     in.tbf, in.rs_tau, q);
    return q;
  }

  static Tables* tables_;
};
Tables* Invervar::tables_ = nullptr;

TEST_F(Invervar, SmallModeOnly) {
  const Inputs in = inputs(0.4f, 1.0f, 1.0f);  // below the wind grid: wind index 1
  const DerivedQuantities q = run(in, 0.0f);
  EXPECT_EQ(q.nbig, 0.0f);
  // 2.1 is the extinction at wind index 1, so a speed below the grid is not extrapolated.
  EXPECT_EQ(q.nsmall, 0.4f / 2.1f);
  EXPECT_EQ(q.ccn, q.nsmall * 0.4f);
  EXPECT_NEAR(q.effradius, 0.03f / 0.02f, 1e-6f);
  for (int b = 1; b <= 7; ++b) {
    EXPECT_NEAR(q.backscatt(b), 0.16f, 1e-6f);
    EXPECT_NEAR(q.assym(b), 0.65f, 1e-6f);
    EXPECT_NEAR(q.trans_flux(b), 0.8f, 1e-6f);
    // The rs_tau value 0.1 is taken off the reflected flux; the zenith factor cos(0) is 1.
    EXPECT_NEAR(q.ref_flux(b), 0.3f - 0.1f, 1e-6f);
  }
}

TEST_F(Invervar, BigModeOnlyAndTheSolarZenithFactor) {
  // The big-mode tables do not vary with wind, so the speed 8 does not alter the expected values.
  const Inputs in = inputs(0.4f, 0.0f, 8.0f);
  const DerivedQuantities q = run(in, 60.0f);
  EXPECT_EQ(q.nsmall, 0.0f);
  EXPECT_EQ(q.ccn, 0.0f);
  EXPECT_EQ(q.nbig, 0.4f);
  EXPECT_NEAR(q.effradius, 1.5f / 1.0f, 1e-6f);
  EXPECT_NEAR(q.mass_con_ocean, 0.4f * 1.5f, 1e-6f);
  for (int b = 1; b <= 7; ++b) {
    EXPECT_NEAR(q.backscatt(b), 0.05f, 1e-6f);
    EXPECT_NEAR(q.assym(b), 0.78f, 1e-6f);
    const float r = (0.0f * 0.3f + 0.4f * 0.2f) / (0.0f + 0.4f);
    // Here r is 0.2, and (0.2 - 0.1) * cos(60 degrees) = 0.05.
    EXPECT_EQ(q.ref_flux(b), (r - 0.1f) * std::cos(60.0f * 0.017453292f));
    EXPECT_NEAR(q.ref_flux(b), 0.05f, 1e-6f);
  }
}

TEST_F(Invervar, NegativeThicknessGivesNoParticlesAndZeroBands) {
  // The parts are -0.008 and -0.012: the particle numbers keep the negative sign, while the
  // ratios, mass and band values come out as exactly zero.
  const Inputs in = inputs(-0.02f, 0.4f, 5.0f);
  const DerivedQuantities q = run(in, 30.0f);
  EXPECT_LT(q.nsmall, 0.0f);
  EXPECT_LT(q.nbig, 0.0f);
  EXPECT_LT(q.ccn, 0.0f);
  EXPECT_EQ(q.effradius, 0.0f);
  EXPECT_EQ(q.mass_con_ocean, 0.0f);
  for (int b = 1; b <= 7; ++b) {
    EXPECT_EQ(q.backscatt(b), 0.0f);
    EXPECT_EQ(q.assym(b), 0.0f);
    EXPECT_EQ(q.ref_flux(b), 0.0f);
    EXPECT_EQ(q.trans_flux(b), 0.0f);
  }
}

TEST_F(Invervar, MixtureWeightedByScatteringThickness) {
  const Inputs in = inputs(0.5f, 0.5f, 6.0f);  // on the grid speed 6: wind index 2
  const DerivedQuantities q = run(in, 0.0f);
  const float ts = 0.25f, tb = 0.25f;
  const float ss = ts * 0.98f, sb = tb * 0.9f;
  // Backscatter is weighted by thickness times albedo, 0.245 and 0.225, giving about 0.1126.
  // Transmitted flux is weighted by thickness alone, giving 0.75.
  EXPECT_EQ(q.backscatt(1), (0.17f * ss + sb * 0.05f) / (ss + sb));
  EXPECT_EQ(q.trans_flux(1), (ts * 0.8f + tb * 0.7f) / (ts + tb));
}

}  // namespace
