// The noise ensemble's parts: the counter-based generator (known answers,
// the same draws whatever the order they are asked in, every input bit in
// the key), its normal draws against the normal distribution, the
// perturbation, and the statistics of the counted members.
#include "api/ensemble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace {

using namespace ocean;

// The shared baseline that the tests below copy and alter. The seven reflectances differ and are
// positive, and view_azimuth is exactly zero, so negating it changes the sign bit alone.
Observation sample_observation() {
  Observation o;
  o.solar_zenith = 35.5f;
  o.solar_azimuth = 330.0f;
  o.view_zenith = 12.25f;
  o.view_azimuth = 0.0f;
  o.wind_u = 6.0f;
  o.wind_v = -1.5f;
  o.reflectance = {0.0921f, 0.0712f, 0.0540f, 0.0333f, 0.0141f, 0.0088f, 0.0041f};
  return o;
}

TEST(EnsembleGenerator, SplitmixIsTheReferenceSequence) {
  // SplitMix64 from state 1234567: state += increment, output mix(state).
  const std::uint64_t expected[] = {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                                    4593380528125082431ull, 16408922859458223821ull};
  std::uint64_t state = 1234567;
  for (std::uint64_t e : expected) {
    // The state advances before it is mixed, so the first expected output is the mix of 1234567
    // plus the increment, not of 1234567 itself.
    state += kSplitmixIncrement;
    EXPECT_EQ(splitmix_mix(state), e);
  }
}

// The first draws of one key, pinned: a change of the construction (and a
// machine whose double arithmetic differs) shows here first.
TEST(EnsembleGenerator, KnownDraws) {
  const std::uint64_t key = observation_key(sample_observation(), 42);
  EXPECT_EQ(key, 0x64455ce3da928b67ull);
  NormalDraws d(key, 0);
  // Hexadecimal literals give the doubles exactly, so the comparison allows no rounding
  // difference. The four values are successive draws of one object and must stay in this order.
  for (double want : {-0x1.eb28d2ab1894dp-1, 0x1.26b5a73d5d786p+0, 0x1.139127a367d2fp+1, -0x1.d7ae35452eff2p-2})
    EXPECT_EQ(d.next(), want);
}

TEST(EnsembleGenerator, DrawsDoNotDependOnTheOrderTheyAreAskedIn) {
  const Observation o = sample_observation();
  const std::uint64_t key = observation_key(o, 7);
  EnsembleOptions opt;
  opt.relative_noise.fill(0.05f);
  opt.absolute_noise.fill(0.002f);
  constexpr int kMembers = 40;
  // The backward vector is sized up front because it is filled by index from the last member down,
  // while the forward one grows in member order.
  std::vector<std::array<float, kBands>> forward, backward(kMembers);
  for (int m = 0; m < kMembers; ++m) forward.push_back(perturbed_reflectance(o, key, opt, m));
  for (int m = kMembers - 1; m >= 0; --m) {
    // Another key drawn in between changes nothing either.
    (void)perturbed_reflectance(o, observation_key(o, 8), opt, m);
    backward[static_cast<size_t>(m)] = perturbed_reflectance(o, observation_key(o, 7), opt, m);
  }
  for (int m = 0; m < kMembers; ++m)
    for (size_t b = 0; b < 7; ++b)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(forward[static_cast<size_t>(m)][b]),
                std::bit_cast<std::uint32_t>(backward[static_cast<size_t>(m)][b]))
          << m << ' ' << b;
  // Members are not copies of each other.
  std::set<std::uint32_t> first_band;
  // Band 0 of the 40 members must give 40 different bit patterns; a repeated one would leave the
  // set smaller than the vector.
  for (const auto& r : forward) first_band.insert(std::bit_cast<std::uint32_t>(r[0]));
  EXPECT_EQ(first_band.size(), forward.size());
}

TEST(EnsembleGenerator, EveryInputBitAndTheSeedAreInTheKey) {
  const Observation o = sample_observation();
  // Seeds 0, 1 and 2^63 differ in the lowest and the highest bit, so a seed cut to fewer bits at
  // either end would repeat a key.
  std::set<std::uint64_t> keys{observation_key(o, 0), observation_key(o, 1), observation_key(o, 1ull << 63)};
  EXPECT_EQ(keys.size(), 3u);
  // Changes one value of a fresh copy and returns its key under seed 0. The pointers refer to that
  // copy, so the table has to be built anew in each call. The change is either one float step
  // upward (from 0 that is the smallest subnormal) or a flipped sign.
  auto nudged = [&](int value, bool sign) {
    Observation p = o;
    float* fields[13] = {&p.solar_zenith, &p.solar_azimuth, &p.view_zenith, &p.view_azimuth, &p.wind_u,
                         &p.wind_v,       &p.reflectance[0], &p.reflectance[1], &p.reflectance[2],
                         &p.reflectance[3], &p.reflectance[4], &p.reflectance[5], &p.reflectance[6]};
    float* v = fields[value];
    *v = sign ? -*v : std::nextafter(*v, 1e9f);
    return observation_key(p, 0);
  };
  for (int i = 0; i < 13; ++i) {
    // The insertion reports false for a key already in the set, so each of the 26 altered keys
    // must differ from the seed keys and from those inserted before it.
    EXPECT_TRUE(keys.insert(nudged(i, false)).second) << "value " << i;
    EXPECT_TRUE(keys.insert(nudged(i, true)).second) << "value " << i << " negated";
  }
  // 0 and -0 are different bits, so different keys.
  Observation z = o, nz = o;
  z.view_azimuth = 0.0f;
  nz.view_azimuth = -0.0f;
  EXPECT_NE(observation_key(z, 3), observation_key(nz, 3));
}

TEST(EnsembleGenerator, LogOfUnitAgreesWithTheLibrary) {
  // A sweep of (0, 1] on a log scale and close to 1, where ln s is smallest.
  double worst = 0.0;
  // Starting at 1 keeps x below 1, where the logarithm is not zero and the relative error can be
  // formed. At the last step s is exp(-40), about 4e-18, and near_one is about 1 - 1.8e-7.
  for (int i = 1; i <= 200000; ++i) {
    const double s = std::exp(-40.0 * i / 200000.0);
    const double near_one = 1.0 - i * 0x1p-40;
    for (double x : {s, near_one}) {
      const double want = std::log(x);
      worst = std::max(worst, std::fabs(log_of_unit(x) - want) / std::fabs(want));
    }
  }
  EXPECT_EQ(log_of_unit(1.0), 0.0);
  EXPECT_LT(worst, 1e-15);
  // The smallest positive normal double lies far below the sweep. Its logarithm is about -708.4,
  // so the tolerance comes to about 7e-13.
  const double tiny = std::numeric_limits<double>::min();
  EXPECT_NEAR(log_of_unit(tiny), std::log(tiny), 1e-15 * std::fabs(std::log(tiny)));
}

// The draws over many keys and members against the standard normal: the
// mean, the variance, the tails and the largest distance of the empirical
// distribution function (Kolmogorov-Smirnov). Bounds at about five standard
// errors (the KS one at its 0.1 % level): a fault of the method shows by far,
// chance fails less than once in a million runs, and the sample is fixed
// anyway.
TEST(EnsembleGenerator, DrawsAreStandardNormal) {
  std::vector<double> z;
  Observation o = sample_observation();
  for (int pixel = 0; pixel < 2000; ++pixel) {
    // Each pixel shifts one reflectance by 1e-5, which gives it a key of its own. With 16 members
    // and 7 draws each, the sample holds 2000 * 16 * 7 = 224000 values.
    o.reflectance[0] = 0.01f + 1e-5f * static_cast<float>(pixel);
    const std::uint64_t key = observation_key(o, 0);
    for (int m = 0; m < 16; ++m) {
      NormalDraws d(key, m);
      for (int j = 0; j < 7; ++j) z.push_back(d.next());
    }
  }
  const double n = static_cast<double>(z.size());
  double sum = 0.0, sum2 = 0.0;
  int beyond_196 = 0, beyond_3 = 0;
  for (double v : z) {
    sum += v;
    sum2 += v * v;
    beyond_196 += std::fabs(v) > 1.959963985;
    beyond_3 += std::fabs(v) > 3.0;
  }
  const double mean = sum / n, var = sum2 / n - mean * mean;
  EXPECT_LT(std::fabs(mean), 5.0 / std::sqrt(n));
  // The variance of n normal draws has a standard error of sqrt(2 / n); for 224000 draws the bound
  // is about 0.015.
  EXPECT_LT(std::fabs(var - 1.0), 5.0 * std::sqrt(2.0 / n));
  const double p196 = 0.05, p3 = 0.0026997960632601866;
  EXPECT_LT(std::fabs(beyond_196 / n - p196), 5.0 * std::sqrt(p196 * (1 - p196) / n));
  EXPECT_LT(std::fabs(beyond_3 / n - p3), 5.0 * std::sqrt(p3 * (1 - p3) / n));
  // The rank of a value serves as its empirical distribution below, so the sample must be in
  // ascending order first.
  std::sort(z.begin(), z.end());
  double ks = 0.0;
  for (size_t i = 0; i < z.size(); ++i) {
    const double cdf = 0.5 * std::erfc(-z[i] / std::sqrt(2.0));
    // The empirical function jumps from i/n to (i+1)/n at each sorted value, and the largest
    // distance may lie on either side of the jump, so both are compared.
    ks = std::max({ks, std::fabs(cdf - static_cast<double>(i) / n), std::fabs(cdf - static_cast<double>(i + 1) / n)});
  }
  EXPECT_LT(ks, 1.95 / std::sqrt(n));
}

TEST(EnsemblePerturbation, NoiseModelAndMissingValues) {
  Observation o = sample_observation();
  // These bands hold values the perturbation must hand back unchanged. They are set before the key
  // is taken, since the key depends on the reflectances.
  o.reflectance[4] = 99999.0f;
  o.reflectance[5] = 1e6f;
  o.reflectance[6] = std::numeric_limits<float>::quiet_NaN();
  const std::uint64_t key = observation_key(o, 11);
  struct Case {
    float rel, abs;
  };
  for (const Case c : {Case{0.0f, 0.0f}, Case{0.05f, 0.0f}, Case{0.0f, 0.003f}, Case{0.03f, 0.001f}}) {
    EnsembleOptions opt;
    opt.relative_noise.fill(c.rel);
    opt.absolute_noise.fill(c.abs);
    for (int m = 0; m < 5; ++m) {
      const auto p = perturbed_reflectance(o, key, opt, m);
      // A second generator with the same key and member replays the draws used inside
      // perturbed_reflectance, one per band in band order.
      NormalDraws d(key, m);
      for (size_t b = 0; b < 7; ++b) {
        const float z = static_cast<float>(d.next());
        const float rho = o.reflectance[b];
        if (b >= 4) {
          // NaN is unequal to itself, so a NaN band needs the separate test.
          EXPECT_TRUE(p[b] == rho || (std::isnan(p[b]) && std::isnan(rho))) << b;
          continue;
        }
        // The two noise parts add in quadrature. With 0.03 and 0.001 at a reflectance of 0.0921,
        // sigma is sqrt(0.002763^2 + 0.001^2), about 0.00294. The arithmetic stays in float
        // because the result is compared exactly.
        const float sigma = std::sqrt((c.rel * rho) * (c.rel * rho) + c.abs * c.abs);
        EXPECT_EQ(p[b], rho + sigma * z) << c.rel << ' ' << c.abs << ' ' << b;
        if (c.rel == 0.0f && c.abs == 0.0f) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(p[b]), std::bit_cast<std::uint32_t>(rho));
        }
      }
    }
  }
}

TEST(EnsembleOptionsCheck, RefusesNegativeAndNonNumbers) {
  EnsembleOptions ok;
  ok.members = 3;
  EXPECT_NO_THROW(check_ensemble_options(ok, "test"));
  const float bad[] = {-0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (float v : bad) {
    // One bad entry goes into one array at a time, so each array's check has to refuse it by
    // itself.
    EnsembleOptions a = ok, r = ok;
    a.absolute_noise[3] = v;
    r.relative_noise[0] = v;
    EXPECT_THROW(check_ensemble_options(a, "test"), std::invalid_argument) << v;
    EXPECT_THROW(check_ensemble_options(r, "test"), std::invalid_argument) << v;
  }
  EnsembleOptions m = ok;
  m.members = -1;
  EXPECT_THROW(check_ensemble_options(m, "test"), std::invalid_argument);
}

// Builds a member result with the fields the statistics tests vary. Element 6 of aot is twice the
// others, so its expected deviation also doubles and a mixed-up index would show.
Result member(int code, float aot550, float fmf, float smw, int small, int big) {
  Result r;
  r.error_code = code;
  r.aot.fill(aot550);
  r.aot[1] = aot550;
  r.aot[6] = 2.0f * aot550;
  r.reported[index(Quantity::FMF_550)] = fmf;
  r.small_mode_weighting = smw;
  r.small_mode = small;
  r.big_mode = big;
  return r;
}

TEST(EnsembleStatisticsTest, CountsCodesZeroAndEightOnlyWithSampleDeviations) {
  EnsembleStatistics s;
  s.add(member(0, 0.1f, 0.5f, 0.4f, 2, 7), 2, 7);
  s.add(member(8, 0.2f, 0.6f, 0.4f, 2, 7), 2, 7);
  // The value 50 would swamp the deviations, and the pair (1, 5) would lower the agreement, if one
  // of these codes were counted.
  for (int other : {9, -8, -9, 12, 14, 2})  // not counted, however wild
    s.add(member(other, 50.0f, -3.0f, 9.0f, 1, 5), 2, 7);
  // This member and the next each match the pair (2, 7) in one mode only, which does not count as
  // agreement.
  s.add(member(0, 0.3f, 0.7f, 0.4f, 1, 7), 2, 7);
  s.add(member(0, 0.4f, 0.8f, 0.4f, 2, 6), 2, 7);
  Result r;
  s.fill(r);
  EXPECT_EQ(r.ensemble_retrieved, 4);
  // 0.1, 0.2, 0.3, 0.4: sample variance 0.05 / 3.
  EXPECT_NEAR(r.aot_uncertainty[1], std::sqrt(0.05 / 3.0), 1e-7);
  EXPECT_NEAR(r.aot_uncertainty[6], 2.0 * std::sqrt(0.05 / 3.0), 2e-7);
  EXPECT_NEAR(r.fmf_550_uncertainty, std::sqrt(0.05 / 3.0), 1e-7);
  EXPECT_EQ(r.small_mode_weighting_uncertainty, 0.0f);  // equal members: exactly 0
  EXPECT_EQ(r.pair_agreement, 0.5f);                    // (2, 7) twice in four
}

TEST(EnsembleStatisticsTest, EqualMembersGiveZeroAndFewerThanTwoGiveNaN) {
  for (float v : {0.1f, 0.3f, 1.7f, 3e-5f}) {
    EnsembleStatistics s;
    // Codes 8 and 0 alternate, and both count. The deviations must be exactly zero, so rounding
    // over 31 additions may leave no residue.
    for (int m = 0; m < 31; ++m) s.add(member(m % 2 ? 0 : 8, v, v, v, 3, 8), 3, 8);
    Result r;
    s.fill(r);
    for (float u : r.aot_uncertainty) EXPECT_EQ(u, 0.0f) << v;
    EXPECT_EQ(r.fmf_550_uncertainty, 0.0f);
    EXPECT_EQ(r.small_mode_weighting_uncertainty, 0.0f);
    EXPECT_EQ(r.pair_agreement, 1.0f);
  }
  for (int n : {0, 1}) {
    EnsembleStatistics s;
    for (int m = 0; m < n; ++m) s.add(member(0, 0.2f, 0.5f, 0.5f, 1, 5), 1, 5);
    // Code 12 is not counted, so the number of members stays at n although one more was added.
    s.add(member(12, 0.2f, 0.5f, 0.5f, 1, 5), 1, 5);
    Result r;
    s.fill(r);
    EXPECT_EQ(r.ensemble_retrieved, n);
    for (float u : r.aot_uncertainty) EXPECT_TRUE(std::isnan(u));
    EXPECT_TRUE(std::isnan(r.fmf_550_uncertainty));
    EXPECT_TRUE(std::isnan(r.small_mode_weighting_uncertainty));
    // A single counted member gives NaN here too, even though its pair matches.
    EXPECT_TRUE(std::isnan(r.pair_agreement));
  }
}

}  // namespace
