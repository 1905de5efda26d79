/*
 * Estimates how far noise in the reflectances spreads the retrieved values, by retrieving
 * perturbed copies of one observation and summarising the results. run_ensemble derives one key
 * from the observation and seed, then for each member perturbs the original reflectances,
 * retrieves into a reused Result and adds it to running statistics. The unperturbed result must be
 * ready first: its mode pair is the reference for agreement, and its ensemble fields are filled
 * last.
 */
#include "api/ensemble.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "api/result_of.h"

namespace ocean {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMissing = 99999.0f;  // a reflectance of this or more is missing
constexpr std::uint64_t kKeyStart = 0x6a09e667f3bcc909ull;

double word_to_symmetric_unit(std::uint64_t w) {
  return static_cast<double>(w >> 11) * 0x1p-52 - 1.0;
}

bool counted(const Result& r) { return r.error_code == 0 || r.error_code == 8; }

}  // namespace

std::uint64_t observation_key(const Observation& obs, std::uint64_t seed) {
  const float values[13] = {obs.solar_zenith, obs.solar_azimuth, obs.view_zenith, obs.view_azimuth,
                            obs.wind_u,       obs.wind_v,        obs.reflectance[0], obs.reflectance[1],
                            obs.reflectance[2], obs.reflectance[3], obs.reflectance[4], obs.reflectance[5],
                            obs.reflectance[6]};
  std::uint64_t k = splitmix_mix(seed ^ kKeyStart);
  for (float v : values) k = splitmix_mix(k ^ std::bit_cast<std::uint32_t>(v));
  return k;
}

double log_of_unit(double s) {
  int e = 0;
  double m = std::frexp(s, &e);  // s = m * 2^e, m in [1/2, 1): exact
  // Brings m into [sqrt(1/2), sqrt(2)) to keep t small. For s = 1, frexp gives m = 0.5 and e = 1;
  // this makes them 1 and 0, so the logarithm is exactly 0.
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    e -= 1;
  }
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  // atanh(t) / t = sum of t^(2k) / (2k + 1), k = 0 .. 10, by Horner's rule.
  double sum = 1.0 / 21.0;
  for (int k = 9; k >= 0; --k) sum = sum * t2 + 1.0 / static_cast<double>(2 * k + 1);
  constexpr double kLn2 = 0.69314718055994530942;
  return static_cast<double>(e) * kLn2 + 2.0 * t * sum;
}

NormalDraws::NormalDraws(std::uint64_t observation_key, int member)
    : key_(splitmix_mix(observation_key + static_cast<std::uint64_t>(member + 1) * kSplitmixIncrement)) {}

double NormalDraws::next() {
  if (has_pending_) {
    has_pending_ = false;
    return pending_;
  }
  for (;;) {
    // Two separate statements fix which word goes to u and which to v. The counter is raised
    // before use, so the first word takes 1 * kSplitmixIncrement.
    const double u = word_to_symmetric_unit(splitmix_mix(key_ + (++counter_) * kSplitmixIncrement));
    const double v = word_to_symmetric_unit(splitmix_mix(key_ + (++counter_) * kSplitmixIncrement));
    const double s = u * u + v * v;
    // s = 0 would divide by zero below. A rejected pair still uses up its two words.
    if (s >= 1.0 || s == 0.0) continue;
    // For u = 0.5 and v = 0: s = 0.25, f = sqrt(2.7726 / 0.25) = 3.330, so the draws are 1.665 and
    // 0.
    const double f = std::sqrt(-2.0 * log_of_unit(s) / s);
    pending_ = v * f;
    has_pending_ = true;
    return u * f;
  }
}

std::array<float, kBands> perturbed_reflectance(const Observation& obs, std::uint64_t observation_key,
                                                const EnsembleOptions& options, int member) {
  NormalDraws draws(observation_key, member);
  std::array<float, kBands> out;
  for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) {
    // Drawn before the missing test, so a missing band doesn't shift the draws of later bands.
    const float z = static_cast<float>(draws.next());
    const float rho = obs.reflectance[b];
    // Negated so that NaN, for which < is false, takes this branch too.
    if (!(rho < kMissing)) {
      out[b] = rho;
      continue;
    }
    const float rel = options.relative_noise[b] * rho;
    const float abs = options.absolute_noise[b];
    // With rho 0.1, relative noise 0.03 and absolute noise 0.004 this is sqrt(0.003^2 + 0.004^2) =
    // 0.005.
    const float sigma = std::sqrt(rel * rel + abs * abs);
    out[b] = rho + sigma * z;
  }
  return out;
}

void check_ensemble_options(const EnsembleOptions& options, const char* where) {
  if (options.members < 0)
    throw std::invalid_argument(std::string(where) + ": ensemble members " + std::to_string(options.members) +
                                " (must be 0 or more)");
  for (int b = 0; b < kBands; ++b) {
    const float rel = options.relative_noise[static_cast<std::size_t>(b)];
    const float abs = options.absolute_noise[static_cast<std::size_t>(b)];
    // NaN fails >= and is caught by the negated tests; infinity passes them and needs isinf.
    if (!(rel >= 0.0f) || !(abs >= 0.0f) || std::isinf(rel) || std::isinf(abs))
      throw std::invalid_argument(std::string(where) + ": the noise of band " + std::to_string(b + 1) +
                                  " is not a finite number of 0 or more");
  }
}

void EnsembleStatistics::add(const Result& member, int small_mode, int big_mode) {
  if (!counted(member)) return;
  ++counted_;
  if (member.small_mode == small_mode && member.big_mode == big_mode) ++same_pair_;
  std::array<double, kValues> x;
  for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) x[b] = member.aot[b];
  x[kBands] = member.value(Quantity::FMF_550);
  x[kBands + 1] = member.small_mode_weighting;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double delta = x[i] - mean_[i];
    mean_[i] += delta / static_cast<double>(counted_);
    // The mean must move between the two factors: delta is taken from the old mean, the second
    // factor from the new one. Values 1 then 3 give mean 1, sum 0, then delta 2, mean 2, sum 2 * 1
    // = 2, which fill turns into sqrt(2 / 1) = 1.414.
    m2_[i] += delta * (x[i] - mean_[i]);
  }
}

void EnsembleStatistics::fill(Result& r) const {
  r.ensemble_retrieved = counted_;
  // The divisor counted_ - 1 would be 0 for one member. ensemble_retrieved is already set, so it
  // still tells 0 from 1.
  if (counted_ < 2) {
    r.aot_uncertainty.fill(kNaN);
    r.fmf_550_uncertainty = r.small_mode_weighting_uncertainty = r.pair_agreement = kNaN;
    return;
  }
  std::array<float, kValues> sd;
  for (std::size_t i = 0; i < sd.size(); ++i)
    sd[i] = static_cast<float>(std::sqrt(m2_[i] / static_cast<double>(counted_ - 1)));
  for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) r.aot_uncertainty[b] = sd[b];
  r.fmf_550_uncertainty = sd[kBands];
  r.small_mode_weighting_uncertainty = sd[kBands + 1];
  r.pair_agreement = static_cast<float>(static_cast<double>(same_pair_) / static_cast<double>(counted_));
}

void clear_ensemble(Result& r) {
  r.aot_uncertainty.fill(kNaN);
  r.fmf_550_uncertainty = r.small_mode_weighting_uncertainty = r.pair_agreement = kNaN;
  r.ensemble_retrieved = 0;
}

void run_ensemble(const Tables& t, const Observation& obs, const EnsembleOptions& options, RunContext& ctx,
                  Result& r, const StopCheck* stop) {
  if (options.members <= 0 || !r.retrieved) {
    clear_ensemble(r);
    return;
  }
  const std::uint64_t key = observation_key(obs, options.seed);
  EnsembleStatistics stats;
  Observation member_obs = obs;
  Result member;
  for (int m = 0; m < options.members; ++m) {
    if (stop && m > 0 && m % kMembersPerLook == 0) stop->look();
    // Starts from obs each time, so noise doesn't build up from member to member.
    member_obs.reflectance = perturbed_reflectance(obs, key, options, m);
    retrieve_into(t, member_obs, ctx, member, false);
    stats.add(member, r.small_mode, r.big_mode);
  }
  stats.fill(r);
}

}  // namespace ocean
