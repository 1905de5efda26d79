// The noise ensemble of one observation: counter-based normal draws keyed on
// the observation itself, the perturbed members, and their statistics.
//
// The generator. Every 64-bit word is SplitMix64's output function
//
//   mix(z) = z ^= z >> 30; z *= 0xbf58476d1ce4e5b9;
//            z ^= z >> 27; z *= 0x94d049bb133111eb; z ^ (z >> 31)
//
// (arithmetic modulo 2^64) applied to a counter, as SplitMix64 applies it to
// its state after adding the increment g = 0x9e3779b97f4a7c15. The counter is
// keyed on the observation and the seed:
//
//   k_0  = mix(seed ^ 0x6a09e667f3bcc909)
//   k_i  = mix(k_(i-1) ^ bits(v_i))     for the 13 values v_1 .. v_13 in the
//          order of the input line (solar zenith and azimuth, view zenith and
//          azimuth, the two wind components, the 7 reflectances), bits(v)
//          being the 32 bits of the float (so 0 and -0 differ);
//   member m's key  K_m = mix(k_13 + (m + 1) * g);
//   its word j      w_j = mix(K_m + (j + 1) * g),  j = 0, 1, 2, ...
//
// Each step is a bijection of the 64-bit state, so two observations that
// differ in one value never share a key by construction of that step, and
// word j of member m is what it is whatever was drawn before: the draws need
// no state carried from one pixel, member or call to the next.
//
// The normal draws: Marsaglia's polar method on consecutive pairs of words.
// Each word gives u = (w >> 11) * 2^-52 - 1 in [-1, 1) (exact in double); a
// pair (u, v) with s = u^2 + v^2 in (0, 1) gives the two draws
// u * f and v * f with f = sqrt(-2 ln(s) / s); other pairs are skipped (about
// 21 % of them). The 7 draws of a member are the first 7 of its sequence, one
// per band in band order, whether or not the band is missing. Everything is
// double arithmetic with one rounding per operation (+, -, *, / and sqrt,
// which IEEE 754 rounds exactly), and ln is log_of_unit below, written out
// here rather than taken from a C library whose last bits may differ: the
// draws are the same bits on every IEEE 754 machine. Each draw is then
// rounded once to float.
#pragma once

#include <array>
#include <cstdint>

#include "api/stop.h"
#include "driver/context.h"
#include "lut/tables.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

// SplitMix64's output function.
constexpr std::uint64_t splitmix_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline constexpr std::uint64_t kSplitmixIncrement = 0x9e3779b97f4a7c15ull;

// k_13 of the construction above: the key of obs under seed.
std::uint64_t observation_key(const Observation& obs, std::uint64_t seed);

// Natural logarithm of s in (0, 1], to within a few units of the last place
// of a double, by + - * / only: s = 2^e * m with m in [sqrt(1/2), sqrt(2)),
// ln s = e ln 2 + 2 atanh((m - 1) / (m + 1)), the series of atanh summed to
// its 21st power (|t| < 0.172, so the first term left out is below 2^-55).
double log_of_unit(double s);

// The standard normal draws of one member, in order.
class NormalDraws {
 public:
  NormalDraws(std::uint64_t observation_key, int member);
  double next();

 private:
  std::uint64_t key_;
  std::uint64_t counter_ = 0;  // words drawn
  double pending_ = 0.0;
  bool has_pending_ = false;
};

// Member m's reflectances: rho + sigma * z per band in float, sigma =
// sqrt((rel * rho)^2 + abs^2); values of 99999 or more (and NaN) as they are.
std::array<float, kBands> perturbed_reflectance(const Observation& obs, std::uint64_t observation_key,
                                                const EnsembleOptions& options, int member);

// Throws std::invalid_argument for negative members or noise, or noise that
// is not a number; where names the caller in the message.
void check_ensemble_options(const EnsembleOptions& options, const char* where);

// The statistics of the counted members, in member order. Welford's running
// mean and sum of squared deviations in double: members that agree exactly
// give exactly 0.
class EnsembleStatistics {
 public:
  // One member's result; counted when its error code is 0 or 8.
  void add(const Result& member, int small_mode, int big_mode);
  // Fills the ensemble fields of r. Sample standard deviations (divisor
  // n - 1): the members are a sample of the retrievals the noise could give,
  // and it is the spread of that population that is wanted.
  void fill(Result& r) const;

 private:
  static constexpr int kValues = kBands + 2;  // thickness per band, fmf_550, weighting
  int counted_ = 0;
  int same_pair_ = 0;
  std::array<double, kValues> mean_{};
  std::array<double, kValues> m2_{};
};

// The ensemble fields of r when nothing was computed: NaN, and 0 members.
void clear_ensemble(Result& r);

// The ensemble of obs, whose unperturbed result r is final (and not changed
// but for the ensemble fields): options.members retrievals in ctx, with a
// look at stop (when given) every kMembersPerLook of them.
void run_ensemble(const Tables& t, const Observation& obs, const EnsembleOptions& options, RunContext& ctx,
                  Result& r, const StopCheck* stop = nullptr);

}  // namespace ocean
