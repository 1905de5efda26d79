/*
 * Builds the aerosol modes and sea parameters of a seed and reduces them to the counts the files
 * carry. build_model() jitters the base modes and passes each through mode_props() once per wind;
 * the rounded counts are then decoded again, so the radiative model works from the numbers in the
 * files and not from the unrounded ones. The phase function and molecular helpers serve both this
 * step and the radiative code.
 */
#include "model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "rng.h"

namespace tablegen {

// The float that the decimal k / 10^d rounds to. For k < 2^24 both k and 10^d
// (d <= 4) are exact floats and IEEE division rounds their quotient
// correctly; beyond that the decimal text goes through from_chars.
float decimal_to_float(int64_t k, int d) {
  if (k >= 0 && k < (int64_t{1} << 24)) return static_cast<float>(k) / static_cast<float>(kPow10[d]);
  char buf[40];
  int64_t ip = k / kPow10[d], fp = k % kPow10[d];
  // The padding keeps leading zeros of the fraction: k = 200000005 with d = 4 splits into 20000
  // and 5 and must read 20000.0005.
  int n = std::snprintf(buf, sizeof buf, "%lld.%0*lld", static_cast<long long>(ip), d, static_cast<long long>(fp));
  float v = 0.0f;
  std::from_chars(buf, buf + n, v);
  return v;
}

// Halves round away from zero.
int64_t count_of(double v, int d) { return std::llround(v * static_cast<double>(kPow10[d])); }

namespace {

// The initialisers are positional: a new or moved field in ModeBase shifts every number in both
// mode tables.
constexpr ModeBase kSmallModes[kNsmall] = {
    {0.070, 0.40, 2.25, 0.25, 0.30, 0.66, -0.040, 0.985, -0.010, 0.03, 0.30, 0.02},
    {0.060, 0.60, 1.97, 0.22, 0.45, 0.69, -0.040, 0.965, -0.020, 0.04, 0.45, 0.02},
    {0.080, 0.60, 1.72, 0.18, 0.70, 0.72, -0.035, 0.990, -0.008, 0.04, 0.60, 0.02},
    {0.100, 0.60, 1.50, 0.15, 1.00, 0.75, -0.030, 0.975, -0.015, 0.05, 0.75, 0.02},
};
constexpr ModeBase kBigModes[kNbig] = {
    {0.40, 0.60, 0.45, 0.05, 2.0, 0.77, -0.010, 0.990, 0.000, 0.06, 1.0, 0.02},
    {0.60, 0.60, 0.28, 0.04, 3.2, 0.74, -0.015, 0.985, 0.002, 0.07, 1.0, 0.02},
    {0.80, 0.60, 0.10, 0.02, 4.4, 0.78, -0.008, 0.995, -0.001, 0.08, 1.0, 0.02},
    {0.60, 0.60, 0.36, 0.06, 3.0, 0.71, 0.010, 0.930, 0.020, 0.09, 1.0, 0.02},
    {0.50, 0.80, 0.18, 0.03, 4.8, 0.76, -0.012, 0.960, 0.010, 0.10, 1.0, 0.02},
};
constexpr double kWaterLeaving[kNwav] = {0.012, 0.006, 0.002, 0.0, 0.0, 0.0, 0.0};

// Backward-hemisphere fraction of a Henyey-Greenstein phase function, g > 0:
// (1 - g^2) / (2g) * (1 / sqrt(1 + g^2) - 1 / (1 + g)).
double hg_backward(double g) { return (1.0 - g * g) / (2.0 * g) * (1.0 / std::sqrt(1.0 + g * g) - 1.0 / (1.0 + g)); }

}  // namespace

double hg(double g, double cos_theta) {
  const double q = 1.0 + g * g - 2.0 * g * cos_theta;
  return (1.0 - g * g) / (q * std::sqrt(q));
}

// Solves g = (1 - lobe) * gf - lobe * kBackLobeG for gf, so the two lobes together keep asymmetry
// g. With g = 0.70 and lobe = 0.05, gf = 0.725 / 0.95, about 0.763.
double forward_g(double g, double lobe) { return (g + lobe * kBackLobeG) / (1.0 - lobe); }

double wavelength(int iwav) { return static_cast<double>(kWave4[iwav - 1]) / 1e4; }

// At 0.55 um this gives about 0.0973, a count of 973.
double rayleigh_tau(double l) {
  const double l2 = 1.0 / (l * l);
  return 0.008569 * l2 * l2 * (1.0 + 0.0113 * l2 + 0.00013 * l2 * l2);
}

double foam_cover(double w) { return 2.95e-6 * std::pow(w, 3.52); }

ModeProps mode_props(const ModeBase& m, double h) {
  ModeProps p{};
  const double rg = m.rg * (1.0 + 0.02 * h);
  const double alpha = m.alpha - m.growth_alpha * h;
  const double ext550 = m.ext550 * (1.0 + 0.03 * h);
  // Takes the radius before growth, m.rg, while reff and the moments use the grown local rg.
  p.rg = count_of(m.rg, 4);
  p.sigma = count_of(m.sigma, 4);
  p.reff = count_of(rg * std::exp(2.5 * m.sigma * m.sigma), 4);
  p.ccn = count_of(m.ccn * (1.0 + 0.03 * h), 4);
  // Moments <r^k> of the log-normal number distribution, um^k per 1000 particles.
  for (int k = 1; k <= 4; ++k)
    p.moments[k - 1] = count_of(1000.0 * std::pow(rg, k) * std::exp(0.5 * k * k * m.sigma * m.sigma), 4);
  p.lobe = m.lobe;
  for (int b = 1; b <= kNwav; ++b) {
    const double x = std::log(wavelength(b) / 0.55);
    p.ext[b - 1] = count_of(ext550 * std::exp(-alpha * x - m.curv * x * x), 4);
    p.omega[b - 1] = count_of(std::clamp(m.w550 + 0.002 * h + m.wslope * x, 0.90, 0.999), 4);
    p.assym[b - 1] = count_of(std::clamp(m.g550 + 0.004 * h + m.gslope * x, 0.60, 0.80), 4);
    // Decoded from the rounded count, so the reflectances match the albedo printed in the file.
    p.w[b - 1] = static_cast<double>(p.omega[b - 1]) / 1e4;
    p.g[b - 1] = static_cast<double>(p.assym[b - 1]) / 1e4;
    const double gf = forward_g(p.g[b - 1], m.lobe);
    // The second lobe points backward, so its backward share is one minus that of a forward lobe
    // of the same strength.
    p.backsc[b - 1] = count_of((1.0 - m.lobe) * hg_backward(gf) + m.lobe * (1.0 - hg_backward(kBackLobeG)), 4);
    p.scat[b - 1] = count_of(static_cast<double>(p.ext[b - 1]) * p.w[b - 1] / 1e4, 4);
  }
  // Optical thickness of band b: tau550 * ext(b) / ext(0.55), rounded half up.
  for (int b = 0; b < kNwav; ++b)
    for (int t = 0; t < kNtau; ++t) {
      // ext[1] is the 0.55 um band. Adding half the divisor rounds in integers: ext[b] = 3333,
      // ext[1] = 2500 and 2000 give 13334500 / 5000 = 2666. Point 1 stays 0, and band 2 reproduces
      // kTau550 exactly.
      p.tau[b][t] = (2 * kTau550[t] * p.ext[b] + p.ext[1]) / (2 * p.ext[1]);
      p.tauv[b][t] = static_cast<double>(p.tau[b][t]) / 1e4;
    }
  return p;
}

Model build_model(uint32_t seed) {
  Model m{};
  // All jitter comes from this one stream, so adding, dropping or reordering a draw changes every
  // later value for the same seed.
  Rng r(0x5eed0000ull ^ (static_cast<uint64_t>(seed) * 0x2545F4914F6CDD1Dull));
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < mode_count(f); ++c) {
      ModeBase b = f == 0 ? kSmallModes[c] : kBigModes[c];
      b.rg *= 1.0 + 0.06 * r.symmetric();
      b.sigma += 0.03 * r.symmetric();
      b.alpha += 0.08 * r.symmetric();
      b.curv += 0.03 * r.symmetric();
      b.ext550 *= 1.0 + 0.05 * r.symmetric();
      b.g550 += 0.01 * r.symmetric();
      b.w550 = std::min(b.w550 + 0.004 * r.symmetric(), 0.995);
      b.lobe += 0.01 * r.symmetric();
      // Big modes make no draw here, so their ccn keeps its base value.
      if (f == 0) b.ccn += 0.05 * r.symmetric();
      m.base[f][c] = b;
      for (int iws = 1; iws <= kNws; ++iws) m.props[f][iws - 1][c] = mode_props(b, iws - 1);
    }
  m.glint_a = 0.003 * (1.0 + 0.05 * r.symmetric());
  m.glint_b = 0.00512 * (1.0 + 0.05 * r.symmetric());
  // The jitter is a factor, so bands without water-leaving light stay at zero.
  for (int b = 0; b < kNwav; ++b) m.water[b] = kWaterLeaving[b] * (1.0 + 0.2 * r.symmetric());
  return m;
}

}  // namespace tablegen
