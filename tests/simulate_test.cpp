// The public forward model: a simulated mixture retrieves back near itself,
// geometry the tables cannot reach and inputs that are not numbers give no
// spectrum, bad modes are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ocean_retrieval/ocean_retrieval.h"
#include "support/scratch.h"

namespace {

using namespace ocean;

// Builds an observation whose relative azimuth is phi: with the view azimuth at 0, |(phi + 180 -
// 0) - 180| = phi, so phi = 150 gives a solar azimuth of 330. Reflectances stay unset; a test that
// retrieves has to fill them in.
Observation geometry(float sza, float vza, float phi) {
  Observation o;
  o.solar_zenith = sza;
  o.solar_azimuth = phi + 180.0f;
  o.view_zenith = vza;
  o.view_azimuth = 0.0f;
  o.wind_u = 6.0f;
  return o;
}

// One table set is loaded for the whole suite and shared by its tests through a pointer to const.
// The statics are raw pointers, so the tables and the directory are released in TearDownTestSuite
// and not at program exit.
class Simulate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::ScratchDir;
    testing_support::install_tables(dir_->path());
    // The files must be installed before this call, which reads them from the directory.
    tables_ = new std::shared_ptr<const Tables>(load_tables(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete tables_;
    delete dir_;
  }
  static inline testing_support::ScratchDir* dir_ = nullptr;
  static inline std::shared_ptr<const Tables>* tables_ = nullptr;
};

TEST_F(Simulate, MixtureRetrievesBackToItsModesAndThickness) {
  struct Case {
    Mixture m;
    float sza, vza, phi;
  };
  // Each case lists small mode, big mode, small-mode weight and thickness at 0.55 um, then the
  // angles. The 15% tolerance below scales with the thickness: 0.35 may come back as about 0.30 to
  // 0.40.
  const Case cases[] = {{{2, 3, 0.6f, 0.35f}, 35.5f, 12.25f, 150.0f},
                        {{4, 1, 0.2f, 1.4f}, 12.5f, 55.0f, 160.0f},
                        {{1, 5, 0.8f, 0.15f}, 48.0f, 30.0f, 100.0f}};
  Retriever r(*tables_);
  for (const Case& c : cases) {
    Observation o = geometry(c.sza, c.vza, c.phi);
    // The simulation takes its angles and wind from o, so these are set before the reflectances
    // are stored in it.
    o.reflectance = simulate_reflectance(**tables_, o, c.m);
    const Result res = r.retrieve(o);
    ASSERT_TRUE(res.retrieved) << c.m.small_mode << c.m.big_mode;
    EXPECT_EQ(res.error_code, 0);
    EXPECT_LE(res.fitting_error, 3.0f);
    // The reported values average the good solutions, so they come near
    // the mixture, not onto it.
    EXPECT_NEAR(res.aot[1], c.m.aot_550, 0.15f * c.m.aot_550);
  }
  // The demo observation's mixture: the best pair is its own.
  Observation o = geometry(35.5f, 12.25f, 150.0f);
  o.reflectance = simulate_reflectance(**tables_, o, cases[0].m);
  const Result res = r.retrieve(o);
  EXPECT_EQ(res.small_mode, 2);
  // The result numbers big modes after the four small ones: big mode 3 of the mixture is reported
  // as 3 + 4 = 7.
  EXPECT_EQ(res.big_mode, 7);
}

TEST_F(Simulate, RayleighLiesBelowAnyAerosolSpectrum) {
  const Observation o = geometry(35.5f, 12.25f, 150.0f);
  const auto ray = rayleigh_reflectance(**tables_, o);
  const auto aer = simulate_reflectance(**tables_, o, Mixture{2, 3, 0.6f, 0.35f});
  // A strict comparison is also false for NaN, so a missing spectrum on either side fails here.
  for (int b = 0; b < kBands; ++b) EXPECT_LT(ray[static_cast<size_t>(b)], aer[static_cast<size_t>(b)]) << b;
}

TEST_F(Simulate, UnreachableGeometryNoSpectrumAndBadModesRefused) {
  // Solar zenith 90 is past the last table node at 84, view zenith 96 past the one at 90.
  for (const Observation& o : {geometry(90.0f, 20.0f, 100.0f), geometry(30.0f, 96.0f, 100.0f),
                               geometry(NAN, 20.0f, 100.0f)}) {
    for (float v : simulate_reflectance(**tables_, o, Mixture{})) EXPECT_TRUE(std::isnan(v));
    for (float v : rayleigh_reflectance(**tables_, o)) EXPECT_TRUE(std::isnan(v));
  }
  // This geometry is within the tables, so the exceptions come from the modes: small mode 0 is
  // just below 1..4, big mode 6 just above 1..5.
  const Observation o = geometry(30.0f, 20.0f, 100.0f);
  EXPECT_THROW(simulate_reflectance(**tables_, o, Mixture{0, 1, 0.5f, 0.2f}), std::invalid_argument);
  EXPECT_THROW(simulate_reflectance(**tables_, o, Mixture{1, 6, 0.5f, 0.2f}), std::invalid_argument);
}

TEST_F(Simulate, AnInputThatIsNotANumberGivesNaNInEveryBand) {
  const Observation o = geometry(35.5f, 12.25f, 150.0f);
  const Mixture m{2, 3, 0.6f, 0.35f};
  // With the unchanged inputs shown to be finite first, a NaN further down can only come from the
  // one field replaced.
  for (float v : simulate_reflectance(**tables_, o, m)) ASSERT_TRUE(std::isfinite(v));
  float Observation::*const angles_and_wind[] = {&Observation::solar_zenith, &Observation::solar_azimuth,
                                                 &Observation::view_zenith,  &Observation::view_azimuth,
                                                 &Observation::wind_u,       &Observation::wind_v};
  for (float Observation::*field : angles_and_wind) {
    Observation bad = o;
    bad.*field = NAN;
    for (float v : simulate_reflectance(**tables_, bad, m)) EXPECT_TRUE(std::isnan(v));
    for (float v : rayleigh_reflectance(**tables_, bad)) EXPECT_TRUE(std::isnan(v));
  }
  for (const Mixture& bad : {Mixture{2, 3, 0.6f, NAN}, Mixture{2, 3, NAN, 0.35f}}) {
    for (float v : simulate_reflectance(**tables_, o, bad)) EXPECT_TRUE(std::isnan(v));
  }
  // Finite values at the edges of the mixture and of the wind stay numbers.
  Observation calm = o;
  calm.wind_u = calm.wind_v = 0.0f;
  // Lowest modes with weight 0, then highest modes with weight 1, both without aerosol and at a
  // wind below the slowest tabulated 2 m/s.
  for (const Mixture& edge : {Mixture{1, 1, 0.0f, 0.0f}, Mixture{4, 5, 1.0f, 0.0f}}) {
    for (float v : simulate_reflectance(**tables_, calm, edge)) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
