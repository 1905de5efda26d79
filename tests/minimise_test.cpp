// The minimiser, its sort, and the fitting-error objective.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "inversion/minimise.h"
#include "inversion/minimise_lanes.h"

namespace {

// Pins the one-dimensional search, the shell sort and the fitting error to worked numbers, then
// holds the four-lane versions to the scalar results. The scalar tests start with the search and
// the sort alone, go on to fmin with hand-filled One and Two, and end with submin, which fills the
// counts in Two itself and leaves its answer in One. The lane tests build one set of inputs, give
// it to both versions and compare float bits. Containers indexed with parentheses count from 1,
// plain arrays from 0, hence the + 1 wherever one is copied into the other.
struct Search {
  float xmin, fxmin, last, a, b;
  int evaluations;
};

// Wraps the objective so that the number of calls and the last point tried are recorded beside the
// result. The search narrows a and b in place, so they are copied out only after it returns.
template <typename F>
Search run_halving(F f) {
  Search s{};
  float a = 0.0f, b = 1.0f;
  ocean::halving(a, b, [&](float w) { ++s.evaluations; s.last = w; return f(w); }, s.xmin, s.fxmin);
  s.a = a;
  s.b = b;
  return s;
}

// For the first objective the final bracket is 0.30029296875 - 0.29931640625 = 1/1024 of the
// starting one, with xmin at its middle. The last point evaluated is the upper end, not the
// minimum, so a caller cannot take state left by the final call as belonging to xmin.
TEST(Halving, WorkedObjectives) {
  const Search sq = run_halving([](float w) { return (w - 0.3f) * (w - 0.3f); });
  EXPECT_EQ(sq.evaluations, 23);
  EXPECT_EQ(sq.xmin, 0.2998046875f);
  EXPECT_EQ(sq.fxmin, (0.2998046875f - 0.3f) * (0.2998046875f - 0.3f));
  EXPECT_EQ(sq.last, 0.30029296875f);
  EXPECT_EQ(sq.a, 0.29931640625f);
  EXPECT_EQ(sq.b, 0.30029296875f);

  // The constant row fixes what happens on ties: with equal values everywhere the answer stays at
  // the lower end, 0. A last of -1 lies outside the searched range and means that the last point
  // is not checked for that row.
  const struct { const char* what; float (*f)(float); float xmin; float last; } cases[] = {
      {"(w - 0.123)^2", [](float w) { return (w - 0.123f) * (w - 0.123f); }, 0.123046875f, -1.0f},
      {"constant", [](float) { return 0.25f; }, 0.0f, 0.00146484375f},
      {"1 - w", [](float w) { return 1.0f - w; }, 1.0f, -1.0f},
      {"w", [](float w) { return w; }, 0.0f, -1.0f},
      {"(w - 0.5)^2", [](float w) { return (w - 0.5f) * (w - 0.5f); }, 0.5f, -1.0f},
  };
  for (const auto& c : cases) {
    const Search s = run_halving(c.f);
    EXPECT_EQ(s.xmin, c.xmin) << c.what;
    EXPECT_EQ(s.fxmin, c.f(c.xmin)) << c.what;
    if (c.last >= 0.0f) {
      EXPECT_EQ(s.last, c.last) << c.what;
    }
  }
}

// The sort is not stable, and the order of equal keys is part of the expected result. In the first
// row a pass at gap 2 takes abcde to ebadc (keys 0 0 1 0 1), and gap 1 then gives ebdac. A stable
// sort would give bdeac.
TEST(Shlsrt, TiesFollowTheGaps) {
  struct Case {
    std::vector<float> keys, sorted;
    std::string companions;  // companion i is the letter 'a' + i
  };
  const Case cases[] = {
      {{1, 0, 1, 0, 0}, {0, 0, 0, 1, 1}, "ebdac"},
      {{2, 1, 1, 3, 1}, {1, 1, 1, 2, 3}, "cbead"},
      {{3, 1, 3}, {1, 3, 3}, "bac"},  // gap 1 only: equal keys keep their order
      {{1}, {1}, "a"},
      {{2, 1}, {1, 2}, "ba"},
  };
  for (const auto& c : cases) {
    std::vector<float> keys = c.keys, comp;
    // Each companion holds its starting place as a float, so the order after the sort shows where
    // every key came from.
    for (size_t i = 0; i < keys.size(); ++i) comp.push_back(static_cast<float>(i));
    ocean::shlsrt(static_cast<int>(keys.size()), keys.data(), comp.data());
    std::string order;
    for (float x : comp) order += static_cast<char>('a' + static_cast<int>(x));
    EXPECT_EQ(keys, c.sorted);
    EXPECT_EQ(order, c.companions);
  }
}

TEST(Fmin, WorkedSpectrum) {
  ocean::One one{};
  ocean::Two two{};
  two.ntau = 6;
  two.nwave = 7;
  // Both modes get this one curve, so the weight passed to fmin has no effect. The measured 0.15
  // falls exactly on point 3, where the thickness grid holds 2.
  const float curve[6] = {0.0f, 0.075f, 0.15f, 0.225f, 0.3f, 0.375f};
  for (int t = 1; t <= 6; ++t) {
    one.tau_grid(t) = static_cast<float>(t - 1);
    for (int b = 1; b <= 7; ++b) {
      one.ref_small_mode(b, t) = curve[t - 1];
      one.ref_big_mode(b, t) = curve[t - 1];
    }
  }
  for (int b = 1; b <= 7; ++b) {
    two.refray(b) = 0.05f;
    one.ref_meas(b) = 0.15f;
    // Only the fit value of band 7 differs, which separates the two inputs: ref_meas sets the
    // thickness, ref_meas_fit enters the residual. The error is 0.03 / 0.14 = 0.2143, squared,
    // divided by 6 and rooted: 0.08748.
    one.ref_meas_fit(b) = b == 7 ? 0.18f : 0.15f;
  }
  const float err = ocean::fmin(0.5f, one, two);
  EXPECT_EQ(one.tau550, 2.0f);
  for (int b = 1; b <= 7; ++b) EXPECT_EQ(one.ref_model(b), 0.15f) << b;
  EXPECT_EQ(err, one.fit_error);
  EXPECT_NEAR(err, 0.08748f, 5e-6f);
  const float r = (0.18f - 0.15f) / (0.18f - 0.05f + 0.01f);
  EXPECT_EQ(err, std::sqrt((r * r) / 6.0f));
}

TEST(Fmin, DenominatorHeldAtOneHundredth) {
  ocean::One one{};
  ocean::Two two{6, 7, {}};
  for (int t = 1; t <= 6; ++t) {
    one.tau_grid(t) = static_cast<float>(t - 1);
    for (int b = 1; b <= 7; ++b) one.ref_small_mode(b, t) = one.ref_big_mode(b, t) = 0.1f * static_cast<float>(t);
  }
  for (int b = 1; b <= 7; ++b) {
    // 0.25 lies midway between points 2 and 3 (0.2 and 0.3), so the thickness comes from
    // interpolation, near 1.5.
    one.ref_meas(b) = 0.25f;
    two.refray(b) = b == 3 ? 0.25f : 0.30f;  // equal to, or 0.05 above, the measured value
  }
  for (int b = 1; b <= 7; ++b) one.ref_meas_fit(b) = b == 3 ? 0.26f : 0.25f;
  ocean::fmin(0.3f, one, two);
  // Only band 3 has a residual; its denominator is 0.26 - 0.25 + 0.01 = 0.02.
  const float r = (0.26f - one.ref_model(3)) / (0.26f - 0.25f + 0.01f);
  EXPECT_EQ(one.fit_error, std::sqrt(r * r / 6.0f));
  // Measured below the grid's first reflectance: thickness extrapolated below 0.
  one.ref_meas(4) = 0.05f;
  // Changing ref_meas of band 4 alone moves the thickness, so that band decides it. Reflectance
  // rises by 0.1 per unit of thickness from 0.1 at 0, so the first interval's line reaches 0.05
  // near -0.5.
  ocean::fmin(0.3f, one, two);
  EXPECT_LT(one.tau550, 0.0f);
}

TEST(Submin, LeavesTheLastEvaluationBesideTheBestPoint) {
  // Small and big modes differ, so the weighting matters; the fields of one
  // afterwards belong to the last point evaluated, not to small_weight.
  ocean::One one{};
  ocean::Two two{};
  ocean::Array<float, 7> ref_ray{};
  for (int t = 1; t <= 6; ++t) {
    one.tau_grid(t) = 0.5f * static_cast<float>(t - 1);
    for (int b = 1; b <= 7; ++b) {
      one.ref_small_mode(b, t) = 0.02f + 0.04f * static_cast<float>(t - 1) * (8.0f - static_cast<float>(b)) / 7.0f;
      one.ref_big_mode(b, t) = 0.02f + 0.03f * static_cast<float>(t - 1);
    }
  }
  for (int b = 1; b <= 7; ++b) {
    ref_ray(b) = 0.02f;
    // The measurement is an exact mixture at grid point 3 with small-mode weight 0.3, so the
    // search has a known answer with almost no error.
    one.ref_meas(b) = one.ref_meas_fit(b) = 0.3f * one.ref_small_mode(b, 3) + 0.7f * one.ref_big_mode(b, 3);
  }
  float funmin = -1.0f;
  ocean::submin(funmin, ref_ray, one, two);
  EXPECT_EQ(two.ntau, 6);
  EXPECT_EQ(two.nwave, 7);
  EXPECT_NEAR(one.small_weight, 0.3f, 0.002f);
  EXPECT_LT(funmin, 0.01f);
  // Evaluating on a copy keeps the fields submin left in one. The error at small_weight must equal
  // funmin exactly, which shows that the two belong to the same point.
  ocean::One check = one;
  const float at_best = ocean::fmin(one.small_weight, check, two);
  EXPECT_EQ(at_best, funmin);
  EXPECT_NE(one.small_weight, 0.0f);
}

}  // namespace

// Four minimisations in the lanes against four scalar ones, bit for bit, on
// pairs chosen to part the lanes: thickness intervals that differ between
// lanes, curves that fall or are flat (ties in the sort, a search stuck at
// 999), a curve with a value that is not a number, a grid that does not
// ascend, a measured reflectance that is not a number.
namespace minimise_lanes_test {

struct Scene {
  const char* what;
  float grid[6];
  float meas4;
  // Small-mode curve of lane l at point t and band b: base[l] + slope[l] * t
  // * (1 + 0.1 b); the big mode is one curve for all lanes.
  float base[4], slope[4];
  float big_slope;
  int nan_lane;  // a lane with one value not a number, or -1
};

// Comparing bits lets two values that are not numbers count as equal and tells -0 from +0; a float
// comparison does neither.
uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

TEST(SubminLanes, EveryLaneGivesTheScalarBits) {
  const Scene scenes[] = {
      {"alike", {0, 0.2f, 0.5f, 1, 2, 3}, 0.2f, {0.02f, 0.021f, 0.019f, 0.02f}, {0.1f, 0.11f, 0.09f, 0.1f}, 0.08f, -1},
      {"lanes in different intervals", {0, 0.2f, 0.5f, 1, 2, 3}, 0.25f, {0.02f, 0.02f, 0.02f, 0.02f},
       {0.01f, 0.05f, 0.2f, 0.8f}, 0.05f, -1},
      {"beyond both ends", {0, 0.2f, 0.5f, 1, 2, 3}, 0.9f, {0.5f, 0.0f, 0.02f, -0.3f}, {0.1f, 0.01f, 0.5f, 0.3f},
       0.2f, -1},
      {"falling and flat curves", {0, 0.2f, 0.5f, 1, 2, 3}, 0.1f, {0.3f, 0.1f, 0.1f, 0.2f}, {-0.05f, 0.0f, 0.0f, 0.02f},
       0.0f, -1},
      {"a value not a number", {0, 0.2f, 0.5f, 1, 2, 3}, 0.2f, {0.02f, 0.02f, 0.02f, 0.02f},
       {0.1f, 0.1f, 0.1f, 0.1f}, 0.08f, 2},
      {"grid not ascending", {0, 0.5f, 0.5f, 0.2f, 2, 3}, 0.2f, {0.02f, 0.021f, 0.019f, 0.02f},
       {0.1f, 0.11f, 0.09f, 0.1f}, 0.08f, -1},
      {"measured not a number", {0, 0.2f, 0.5f, 1, 2, 3}, std::nanf(""), {0.02f, 0.021f, 0.019f, 0.02f},
       {0.1f, 0.11f, 0.09f, 0.1f}, 0.08f, -1},
  };
  for (const Scene& sc : scenes) {
    SCOPED_TRACE(sc.what);
    ocean::Array<float, 6> grid{};
    ocean::Array<float, 7> meas{}, ray{};
    float small[4][7][6], big[7][6];
    for (int t = 0; t < 6; ++t) {
      grid(t + 1) = sc.grid[t];
      for (int b = 0; b < 7; ++b) {
        const float band = 1.0f + 0.1f * static_cast<float>(b + 1);
        for (int l = 0; l < 4; ++l) small[l][b][t] = sc.base[l] + sc.slope[l] * static_cast<float>(t) * band;
        big[b][t] = 0.02f + sc.big_slope * static_cast<float>(t) / band;
      }
    }
    // Indices 3 and 2 are band 4, the one that sets the thickness, and point 3. Only one lane is
    // spoiled, so the other three also show that nothing leaks across.
    if (sc.nan_lane >= 0) small[sc.nan_lane][3][2] = std::nanf("");
    for (int b = 1; b <= 7; ++b) {
      meas(b) = sc.meas4 * (1.2f - 0.1f * static_cast<float>(b));
      ray(b) = 0.01f * static_cast<float>(b);
    }
    // The formula above gives band 4 only 0.8 of meas4 (0.16 for 0.2), so the scene's exact value
    // is put back.
    meas(4) = sc.meas4;

    ocean::lanes::Pairs pairs;
    ocean::lanes::set_observation(pairs, grid, meas, meas, ray);
    for (int b = 0; b < 7; ++b)
      for (int t = 0; t < 6; ++t) {
        // Gathers the same band and point from four lanes into one vector, because the packed
        // layout keeps the lane innermost.
        const float v[4] = {small[0][b][t], small[1][b][t], small[2][b][t], small[3][b][t]};
        pairs.ref_small_mode[b][t] = ocean::lanes::load(v);
        pairs.ref_big_mode[b][t] = ocean::lanes::splat(big[b][t]);
      }
    ocean::lanes::Search s;
    ocean::lanes::submin(pairs, s);

    for (int l = 0; l < 4; ++l) {
      // Fresh structures for each lane keep one scalar run from feeding the next.
      ocean::One one{};
      ocean::Two two{};
      one.tau_grid = grid;
      one.ref_meas = one.ref_meas_fit = meas;
      for (int b = 0; b < 7; ++b)
        for (int t = 0; t < 6; ++t) {
          one.ref_small_mode(b + 1, t + 1) = small[l][b][t];
          one.ref_big_mode(b + 1, t + 1) = big[b][t];
        }
      float funmin = 0.0f;
      ocean::submin(funmin, ray, one, two);
      SCOPED_TRACE("lane " + std::to_string(l));
      EXPECT_EQ(bits(s.funmin[l]), bits(funmin));
      EXPECT_EQ(bits(s.small_weight[l]), bits(one.small_weight));
      EXPECT_EQ(bits(s.tau550[l]), bits(one.tau550));
      EXPECT_EQ(bits(s.fit_error[l]), bits(one.fit_error));
      for (int b = 0; b < 7; ++b) EXPECT_EQ(bits(s.ref_model[b][l]), bits(one.ref_model(b + 1))) << "band " << b + 1;
    }
  }
}

TEST(ShlsrtLanes, PassesAsTheScalarSortCountsThem) {
  // The lane sort takes its pass count from a template constant. A count other than the scalar one
  // could order tied keys differently.
  EXPECT_EQ(ocean::lanes::kShlsrtPasses<5>, ocean::shlsrt_passes(5));
  EXPECT_EQ(ocean::lanes::kShlsrtPasses<3>, ocean::shlsrt_passes(3));
}

TEST(ShlsrtLanes, EveryOrderOfTiedAndMissingKeys) {
  // Every assignment of the keys {0, 1, 2, NaN} to five places, four at a
  // time in the lanes, against the scalar sort: keys and companions.
  const float values[4] = {0.0f, 1.0f, 2.0f, std::nanf("")};
  std::vector<std::array<float, 5>> all;
  for (int code = 0; code < 4 * 4 * 4 * 4 * 4; ++code) {
    std::array<float, 5> k{};
    // Reads code as base-4 digits, lowest first: 27 gives digits 3, 2, 1, 0, 0 and so the keys
    // NaN, 2, 1, 0, 0.
    for (int i = 0, c = code; i < 5; ++i, c /= 4) k[i] = values[c % 4];
    all.push_back(k);
  }
  // The 1024 key sets divide evenly by four, so no set is left over.
  for (size_t first = 0; first + 4 <= all.size(); first += 4) {
    ocean::lanes::F4 keys[5], comp[5];
    for (int i = 0; i < 5; ++i) {
      float kv[4], cv[4];
      for (int l = 0; l < 4; ++l) {
        kv[l] = all[first + l][i];
        cv[l] = static_cast<float>(i);
      }
      keys[i] = ocean::lanes::load(kv);
      comp[i] = ocean::lanes::load(cv);
    }
    ocean::lanes::shlsrt<5>(keys, comp);
    for (int l = 0; l < 4; ++l) {
      std::array<float, 5> k = all[first + l];
      float c[5] = {0, 1, 2, 3, 4};
      ocean::shlsrt(5, k.data(), c);
      for (int i = 0; i < 5; ++i) {
        float kv[4], cv[4];
        ocean::lanes::store(kv, keys[i]);
        ocean::lanes::store(cv, comp[i]);
        // Keys need the bit comparison because NaN is among them; companions are plain place
        // numbers and compare as floats.
        ASSERT_EQ(bits(kv[l]), bits(k[i])) << first + l << " place " << i;
        ASSERT_EQ(cv[l], c[i]) << first + l << " place " << i;
      }
    }
  }
}

}  // namespace minimise_lanes_test
