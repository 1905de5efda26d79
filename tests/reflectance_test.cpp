// Bringing the tables to the observation: the angle cascade, the flux terms
// at the solar zenith, the spectral optical thickness and the flux terms at
// a solution's thickness. Tables filled with functions that are linear in
// each axis, so that the expected values can be written down by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "interp/reflectance.h"
#include "lut/bracket.h"
#include "lut/tables.h"
#include "tablegen.h"

namespace {

using namespace ocean;

// Grid speed for table index iws is kWind[iws - 1], so index 2 stands for speed 6. Speeds outside
// 2 to 14 are expected to give the result of the nearer end.
const float kWind[4] = {2.0f, 6.0f, 10.0f, 14.0f};

// A value linear in azimuth, view zenith, solar zenith and wind speed, with
// distinct slopes so that any mixed-up axis shows.
float linear(float phi, float th, float th0, float ws, float base) {
  // Worked example for azimuth 150, view zenith 12.25, solar zenith 35.5, speed 5 and base 0.01:
  // 0.01 + 0.015 + 0.003675 + 0.01775 + 0.0035 = 0.049925.
  return base + 0.0001f * phi + 0.0003f * th + 0.0005f * th0 + 0.0007f * ws;
}

// One table set serves the whole suite. The angle grids and reflectance tables are filled once and
// must stay as they are, while the flux, extinction and thickness tables are written by each test
// that reads them, so no test depends on the order of running.
class Reflectance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to the static raw pointer here, and TearDownTestSuite hands it back to
    // TablesDeleter.
    tables_ = allocate_tables().release();
    Tables& t = *tables_;
    // The spacing is uneven, 12 degrees up to 48 and 6 from there on, so a solar zenith index
    // cannot be had by dividing by a fixed step.
    const float sza[11] = {0, 12, 24, 36, 48, 54, 60, 66, 72, 78, 84};
    for (int i = 1; i <= 11; ++i) t.thet0(i) = sza[i - 1];
    for (int i = 1; i <= 16; ++i) {
      t.thet(i) = 6.0f * static_cast<float>(i - 1);
      t.phc(i) = 12.0f * static_cast<float>(i - 1);
    }
    for (int iws = 1; iws <= 4; ++iws)
      for (int iphi = 1; iphi <= 16; ++iphi)
        for (int ith = 1; ith <= 16; ++ith)
          for (int ith0 = 1; ith0 <= 11; ++ith0)
            for (int iwav = 1; iwav <= 7; ++iwav) {
              // The band enters through the base, which keeps neighbouring bands 0.01 apart and
              // exposes a wrong band index.
              const float v = linear(t.phc(iphi), t.thet(ith), t.thet0(ith0), kWind[iws - 1], 0.01f * iwav);
              t.ref_rayall(iws, iphi, ith, ith0, iwav) = v;
              // Thickness starts at point 2 because the curves take their first point from the
              // Rayleigh result.
              for (int itau = 2; itau <= 6; ++itau) {
                // Small and big modes get different thickness and mode steps, so swapping the two
                // tables changes the result.
                for (int ic = 1; ic <= 4; ++ic) t.aints(iws, iphi, ith, ith0, itau, iwav, ic) = v + 0.1f * itau + 0.001f * ic;
                for (int ic = 1; ic <= 5; ++ic) t.aintb(iws, iphi, ith, ith0, itau, iwav, ic) = v + 0.2f * itau + 0.002f * ic;
              }
            }
    // Point 1 of the reflectance tables must never be read.
    for (int iws = 1; iws <= 4; ++iws)
      for (int iwav = 1; iwav <= 7; ++iwav)
        for (int ic = 1; ic <= 4; ++ic) t.aints(iws, 1, 1, 1, 1, iwav, ic) = 1e6f;
  }
  static void TearDownTestSuite() { TablesDeleter{}(tables_); }

  struct Obs {
    float sza, vza, phi, ws;
    AngleBrackets k;
    Array<float, 4> wind;
    float wspeed;
  };
  // Prepares an observation in the order the interpolation needs: the angle brackets and the wind
  // indices must exist before any of the table routines is called.
  static Obs place(float sza, float vza, float phi, float ws) {
    Obs o{sza, vza, phi, ws, {}, {}, 0.0f};
    set_index_inter(sza, vza, phi, tables_->thet0, o.k.kszam1, o.k.kszap1, o.k.kthem1, o.k.kthep1, o.k.kphim1,
                    o.k.kphip1);
    indx_wspeed(ws, 0.0f, o.k.iws1, o.k.iws2, o.wspeed, o.wind);
    return o;
  }

  static Tables* tables_;
};
Tables* Reflectance::tables_ = nullptr;

TEST_F(Reflectance, RayleighCascadeIsLinearInEachAxisAndScaled) {
  // ws_used is the speed that the expected value is built from. It differs from ws only where ws
  // lies off the wind grid; angles are not limited this way, since a straight line gives the same
  // value when it is extended past its bracket.
  const struct { float sza, vza, phi, ws, ws_used; } cases[] = {
      {35.5f, 12.25f, 150.0f, 5.0f, 5.0f},   // inside every bracket
      {36.0f, 12.0f, 144.0f, 6.0f, 6.0f},    // on grid values
      {80.0f, 72.0f, 170.0f, 8.0f, 8.0f},    // beyond the brackets of solar zenith and azimuth
      {0.0f, 0.0f, 0.0f, 1.0f, 2.0f},        // below the wind grid: the edge speed's values
      {84.0f, 3.0f, 180.0f, 30.0f, 14.0f},   // above it
  };
  for (const auto& c : cases) {
    const Obs o = place(c.sza, c.vza, c.phi, c.ws);
    Array<float, 7> ref_ray{};
    intangle_ray(*tables_, c.sza, c.vza, c.phi, o.k, o.wspeed, o.wind, ref_ray);
    for (int b = 1; b <= 7; ++b) {
      const float v = linear(c.phi, c.vza, c.sza, c.ws_used, 0.01f * b);
      // The table value is multiplied by pi and divided by the cosine of the solar zenith. For the
      // first case and band 1, 0.049925 becomes about 0.1927.
      const float expected = (v * 3.1415927f) / std::cos(c.sza * 0.017453292f);
      // The tolerance is mostly relative because the division by the cosine enlarges values nearly
      // tenfold at 84 degrees.
      EXPECT_NEAR(ref_ray(b), expected, 2e-6f * std::fabs(expected) + 1e-6f) << c.sza << " band " << b;
    }
  }
  // Zero solar zenith: the scaling is pi exactly; a grid point at the start
  // of every bracket reproduces the table value exactly.
  const Obs o = place(0.0f, 0.0f, 0.0f, 2.0f);
  Array<float, 7> ref_ray{};
  intangle_ray(*tables_, 0.0f, 0.0f, 0.0f, o.k, o.wspeed, o.wind, ref_ray);
  EXPECT_EQ(ref_ray(1), tables_->ref_rayall(1, 1, 1, 1, 1) * 3.1415927f);
}

TEST_F(Reflectance, AerosolCurvesStartAtTheRayleighReflectance) {
  const Obs o = place(35.5f, 12.25f, 150.0f, 5.0f);
  Array<float, 7> ref_ray{};
  // This call has to come first, as intangle takes ref_ray as an input for the first point of each
  // curve.
  intangle_ray(*tables_, o.sza, o.vza, o.phi, o.k, o.wspeed, o.wind, ref_ray);
  // The curves are indexed by mode, band, thickness, the reverse of the last three table indices.
  Array<float, kNsmall, kNwav, kNtau> refsmall{};
  Array<float, kNbig, kNwav, kNtau> refbig{};
  intangle(*tables_, o.sza, o.vza, o.phi, o.k, o.wspeed, o.wind, ref_ray, refsmall, refbig);
  const float scale = 3.1415927f / std::cos(o.sza * 0.017453292f);
  for (int b = 1; b <= 7; ++b) {
    // Equality is exact because the first point is the Rayleigh value itself, already scaled, and
    // must not be scaled again.
    for (int ic = 1; ic <= 4; ++ic) EXPECT_EQ(refsmall(ic, b, 1), ref_ray(b));
    for (int ic = 1; ic <= 5; ++ic) EXPECT_EQ(refbig(ic, b, 1), ref_ray(b));
    const float v = linear(o.phi, o.vza, o.sza, o.ws, 0.01f * b);
    for (int itau = 2; itau <= 6; ++itau) {
      // Mode 3 adds 0.003 and big mode 5 adds 0.010. For band 1 and thickness point 2 the small
      // value is 0.252925 before scaling.
      EXPECT_NEAR(refsmall(3, b, itau), (v + 0.1f * itau + 0.003f) * scale, 2e-5f);
      EXPECT_NEAR(refbig(5, b, itau), (v + 0.2f * itau + 0.010f) * scale, 2e-5f);
    }
  }
}

TEST_F(Reflectance, FluxTermsAtTheSolarZenith) {
  Tables& t = *tables_;
  for (int iws = 1; iws <= 4; ++iws)
    for (int ith0 = 1; ith0 <= 11; ++ith0)
      for (int itau = 1; itau <= 6; ++itau)
        for (int iwav = 1; iwav <= 7; ++iwav) {
          // Unlike the reflectance tables, these are filled from thickness point 1, and all six
          // points are checked below.
          const float v = 0.1f + 0.002f * t.thet0(ith0) + 0.01f * kWind[iws - 1] + 0.03f * itau + 0.001f * iwav;
          for (int ic = 1; ic <= 4; ++ic) {
            t.albedo_r_small(iws, ith0, itau, iwav, ic) = v + 0.0001f * ic;
            // Transmission falls where reflectance rises, and the constants 1 and 2 tell small
            // modes from big ones.
            t.albedo_t_small(iws, ith0, itau, iwav, ic) = 1.0f - v;
          }
          for (int ic = 1; ic <= 5; ++ic) {
            t.albedo_r_big(iws, ith0, itau, iwav, ic) = v + 0.0002f * ic;
            t.albedo_t_big(iws, ith0, itau, iwav, ic) = 2.0f - v;
          }
        }
  const struct { float sza, ws, ws_used; } cases[] = {{35.5f, 8.0f, 8.0f}, {80.0f, 1.0f, 2.0f}, {48.0f, 20.0f, 14.0f}};
  for (const auto& c : cases) {
    // The view zenith and azimuth of 10 only complete the call; the flux routine receives just the
    // solar zenith and wind indices.
    const Obs o = place(c.sza, 10.0f, 10.0f, c.ws);
    Array<float, kNtau, kNwav, kNsmall> rs{}, ts{};
    Array<float, kNtau, kNwav, kNbig> rb{}, tb{};
    intsolarzenith_albedo_tran(t, c.sza, o.k.kszam1, o.k.kszap1, o.k.iws1, o.k.iws2, o.wspeed, o.wind, rs, rb, ts, tb);
    for (int itau = 1; itau <= 6; ++itau) {
      // For solar zenith 35.5, speed 8 and thickness point 1 this gives 0.1 + 0.071 + 0.08 + 0.03
      // + 0.004 = 0.285.
      const float v = 0.1f + 0.002f * c.sza + 0.01f * c.ws_used + 0.03f * itau + 0.001f * 4;
      EXPECT_NEAR(rs(itau, 4, 2), v + 0.0002f, 1e-5f) << c.sza;
      EXPECT_NEAR(ts(itau, 4, 2), 1.0f - v, 1e-5f);
      EXPECT_NEAR(rb(itau, 4, 5), v + 0.0010f, 1e-5f);
      EXPECT_NEAR(tb(itau, 4, 5), 2.0f - v, 1e-5f);
    }
  }
}

TEST_F(Reflectance, ThicknessLimitsUnderTheRatioFlags) {
  Tables& t = *tables_;
  for (int iws = 1; iws <= 4; ++iws)
    for (int b = 1; b <= 7; ++b) {
      // With every extinction equal to 1 the normalised values are 1 too, so the band thicknesses
      // equal the shares at 550.
      for (int ic = 1; ic <= 4; ++ic) t.extsmall(iws, ic, b) = 1.0f;
      for (int ic = 1; ic <= 5; ++ic) t.extbig(iws, ic, b) = 1.0f;
    }
  // Either flag caps the thickness at 5. Only the in-glint flag replaces low values, 0.7 included,
  // by -0.02, and with both flags clear even -3 passes through.
  const struct { float tau; int in, off; float limited; } cases[] = {
      {0.7f, 1, 0, -0.02f}, {0.71f, 1, 0, 0.71f}, {5.0f, 1, 0, 5.0f}, {5.0f, 0, 1, 5.0f}, {5.5f, 1, 0, 5.0f},
      {5.5f, 0, 1, 5.0f},   {5.5f, 0, 0, 5.5f},   {0.5f, 0, 1, 0.5f}, {-3.0f, 0, 0, -3.0f},
  };
  const Obs o = place(30.0f, 10.0f, 10.0f, 5.0f);
  for (const auto& c : cases) {
    // A fresh solution is needed for each case because compute_alltau overwrites tau550 with the
    // limited value.
    One one{};
    one.tau550 = c.tau;
    one.small_weight = 0.25f;
    one.ratio_flag_inglint = c.in;
    one.ratio_flag_offglint = c.off;
    Array<float, kNsmall, kNwav> ens{};
    Array<float, kNbig, kNwav> enb{};
    compute_alltau(t, one, ens, enb, 2, 3, o.k.iws1, o.k.iws2, o.wspeed, o.wind);
    EXPECT_EQ(one.tau550, c.limited) << c.tau;
    EXPECT_EQ(one.tau550_small, c.limited * 0.25f);
    // The big share is the remainder after the small one. A limited thickness of 5 splits into
    // 1.25 and 3.75.
    EXPECT_EQ(one.tau550_big, c.limited - c.limited * 0.25f);
    EXPECT_EQ(one.tau_wav_total(2), one.tau550_small + one.tau550_big);
    EXPECT_EQ(one.tau_wav_small(2), one.tau550_small);
  }
}

TEST_F(Reflectance, NormalisedExtinctionAtTheWindSpeed) {
  Tables& t = *tables_;
  for (int iws = 1; iws <= 4; ++iws)
    for (int b = 1; b <= 7; ++b) {
      const float w = static_cast<float>(iws);
      // Band 2 is the reference that the other bands are divided by, and it is the same at each
      // speed. The other small-mode bands grow linearly with the wind index.
      for (int ic = 1; ic <= 4; ++ic) t.extsmall(iws, ic, b) = b == 2 ? 2.0f : 2.0f + 0.1f * b * w;
      for (int ic = 1; ic <= 5; ++ic) t.extbig(iws, ic, b) = b == 2 ? 4.0f : 4.0f - 0.1f * b;
    }
  // The grid speeds are evenly spaced, so speed 8, halfway between 6 and 10, falls at index 2.5.
  // Band 7 is then (2 + 1.75) / 2 = 1.875.
  const struct { float ws; float wind_index; } cases[] = {{1.0f, 1.0f}, {20.0f, 4.0f}, {8.0f, 2.5f}};
  for (const auto& c : cases) {
    const Obs o = place(30.0f, 10.0f, 10.0f, c.ws);
    One one{};
    one.tau550 = 1.0f;
    // A zero weight gives the whole thickness to the big mode, so its band values equal the
    // normalised extinction. The ratio flags are zero as well, which leaves tau550 unlimited.
    one.small_weight = 0.0f;
    Array<float, kNsmall, kNwav> ens{};
    Array<float, kNbig, kNwav> enb{};
    compute_alltau(t, one, ens, enb, 1, 1, o.k.iws1, o.k.iws2, o.wspeed, o.wind);
    EXPECT_EQ(ens(1, 2), 1.0f);
    EXPECT_NEAR(ens(1, 7), (2.0f + 0.7f * c.wind_index) / 2.0f, 1e-6f) << c.ws;
    EXPECT_EQ(one.tau550_small, 0.0f);
    for (int b = 1; b <= 7; ++b) {
      EXPECT_EQ(one.tau_wav_small(b), 0.0f);
      EXPECT_EQ(one.tau_wav_big(b), enb(1, b) * 1.0f);
    }
    for (int ic = 2; ic <= 4; ++ic) EXPECT_EQ(ens(ic, 7), 0.0f);  // other modes untouched
  }
}

TEST_F(Reflectance, FluxTermsAtTheSolutionThickness) {
  Tables& t = *tables_;
  const float grid[6] = {0.0f, 0.2f, 0.5f, 1.0f, 2.0f, 3.0f};
  for (int itau = 1; itau <= 6; ++itau)
    for (int b = 1; b <= 7; ++b) {
      for (int ic = 1; ic <= 4; ++ic) t.tauas(ic, b, itau) = grid[itau - 1];
      for (int ic = 1; ic <= 5; ++ic) t.tauab(ic, b, itau) = grid[itau - 1];
    }
  Array<float, kNtau, kNwav, kNsmall> rs{}, ts{};
  Array<float, kNtau, kNwav, kNbig> rb{}, tb{};
  // The steps are irregular, so each interval has its own slope and using the wrong interval
  // changes the answer.
  const float r_at[6] = {0.05f, 0.07f, 0.2f, 0.3f, 0.32f, 0.5f};
  for (int itau = 1; itau <= 6; ++itau)
    for (int b = 1; b <= 7; ++b) {
      // Only small mode 2 and big mode 4 are filled, matching the modes passed to the call below.
      rs(itau, b, 2) = r_at[itau - 1];
      ts(itau, b, 2) = 1.0f - r_at[itau - 1];
      rb(itau, b, 4) = 2.0f * r_at[itau - 1];
      tb(itau, b, 4) = 1.0f;
    }
  Array<float, kNwav, kNsmall> rsf{}, tsf{};
  Array<float, kNwav, kNbig> rbf{}, tbf{};
  // Expected values repeat the interpolation formula term by term so that rounding agrees and
  // exact comparison holds. They come to about 0.2, 0.048 and 0.68; the last uses a fraction of 2
  // in the interval from 2 to 3.
  const struct { float tau, r; } cases[] = {
      {0.5f, (0.2f - 0.07f) * 1.0f + 0.07f},  // an interior grid thickness takes the lower interval
      {-0.02f, (0.07f - 0.05f) * ((-0.02f - 0.0f) / 0.2f) + 0.05f},  // below the grid
      {4.0f, (0.5f - 0.32f) * ((4.0f - 2.0f) / 1.0f) + 0.32f},        // above it
  };
  for (const auto& c : cases) {
    inttau_albedo_tran(rs, rb, ts, tb, rsf, rbf, tsf, tbf, t, 2, 4, c.tau);
    EXPECT_EQ(rsf(5, 2), c.r) << c.tau;
    EXPECT_EQ(tbf(5, 4), 1.0f);
  }
}

}  // namespace

namespace {

// The Rayleigh reflectance on a generated table set, against values worked
// out by hand from the table entries.
TEST(RayleighOnGeneratedTables, GridAndOffGridPoints) {
  auto t = ocean::allocate_tables();
  tablegen::model_tables(*t, 1);
  // Runs the whole chain from angles to scaled reflectance, so each check below covers bracketing
  // and interpolation together.
  auto rayleigh = [&](float sza, float vza, float phi, float ws) {
    ocean::AngleBrackets k{};
    ocean::Array<float, 4> wind{};
    float wspeed;
    ocean::set_index_inter(sza, vza, phi, t->thet0, k.kszam1, k.kszap1, k.kthem1, k.kthep1, k.kphim1, k.kphip1);
    ocean::indx_wspeed(ws, 0.0f, k.iws1, k.iws2, wspeed, wind);
    ocean::Array<float, 7> ref_ray{};
    ocean::intangle_ray(*t, sza, vza, phi, k, wspeed, wind, ref_ray);
    return ref_ray;
  };
  const float cos36 = std::cos(36.0f * 0.017453292f);
  // On grid values at the low end of every bracket: the entry itself, scaled.
  const auto on_grid = rayleigh(36.0f, 24.0f, 120.0f, 6.0f);
  // Speed 6, azimuth 120, view zenith 24 and solar zenith 36 are entries 2, 11, 5 and 4 of their
  // grids. Multiplying by pi before dividing by the cosine matters for exact equality.
  for (int b = 1; b <= 7; ++b)
    EXPECT_EQ(on_grid(b), (t->ref_rayall(2, 11, 5, 4, b) * 3.1415927f) / cos36) << b;
  // Halfway between two azimuths, everything else on the grid.
  const auto half = rayleigh(36.0f, 24.0f, 126.0f, 6.0f);
  for (int b = 1; b <= 7; ++b) {
    // Azimuth 126 lies between entries 11 (120) and 12 (132), hence the fraction 0.5.
    const float y1 = t->ref_rayall(2, 11, 5, 4, b), y2 = t->ref_rayall(2, 12, 5, 4, b);
    EXPECT_EQ(half(b), (((y2 - y1) * 0.5f + y1) * 3.1415927f) / cos36) << b;
  }
  // A quarter of the way from wind speed 6 to 10: the azimuth result of each
  // grid speed, then the wind-speed line.
  const auto wind = rayleigh(36.0f, 24.0f, 120.0f, 7.0f);
  for (int b = 1; b <= 7; ++b) {
    // The fraction is (7 - 6) / (10 - 6) = 0.25, taken between wind entries 2 and 3.
    const float y1 = t->ref_rayall(2, 11, 5, 4, b), y2 = t->ref_rayall(3, 11, 5, 4, b);
    EXPECT_EQ(wind(b), (((y2 - y1) * 0.25f + y1) * 3.1415927f) / cos36) << b;
  }
  // Below the wind grid the tables of wind speed 2 are used as they stand.
  const auto calm = rayleigh(36.0f, 24.0f, 120.0f, 0.5f);
  for (int b = 1; b <= 7; ++b) EXPECT_EQ(calm(b), (t->ref_rayall(1, 11, 5, 4, b) * 3.1415927f) / cos36);
}

}  // namespace
