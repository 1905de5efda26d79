// Reflectances of a known mode mixture, from the tables: the mixing and the
// interpolation of the fitting-error model run forwards.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "driver/context.h"
#include "driver/geometry.h"
#include "interp/interp.h"
#include "interp/reflectance.h"
#include "lut/bracket.h"
#include "shared/one.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Placed {
  AngleBrackets k{};
  Array<float, 4> wind{};
  float wspeed = 0.0f, mphi = 0.0f, mscatt = 0.0f, mglint = 0.0f;
};

// Angles for which the bracketing's cell numbers are defined.
bool computable(float angle) { return std::isfinite(angle) && std::fabs(angle) < 1.0e6f; }

bool brackets_inside(const AngleBrackets& k) {
  return k.kszam1 >= 1 && k.kszap1 <= kNth0 && k.kthem1 >= 1 && k.kthep1 <= kNth && k.kphim1 >= 1 &&
         k.kphip1 <= kNphi;
}

// The brackets and wind weights of obs; false when the tables cannot reach
// its geometry, by interpolation or by extrapolation from their edge cells,
// or a wind component is not a number (the wind levels would take it for
// the lowest).
bool place(const Tables& tables, const Observation& obs, Placed& p) {
  compute_geometry(obs.solar_zenith, obs.solar_azimuth, obs.view_zenith, obs.view_azimuth, p.mphi, p.mscatt,
                   p.mglint);
  if (!computable(obs.solar_zenith) || !computable(obs.view_zenith) || !computable(p.mphi)) return false;
  if (std::isnan(obs.wind_u) || std::isnan(obs.wind_v)) return false;
  set_index_inter(obs.solar_zenith, obs.view_zenith, p.mphi, tables.thet0, p.k.kszam1, p.k.kszap1, p.k.kthem1,
                  p.k.kthep1, p.k.kphim1, p.k.kphip1);
  indx_wspeed(obs.wind_u, obs.wind_v, p.k.iws1, p.k.iws2, p.wspeed, p.wind);
  return brackets_inside(p.k);
}

// Places obs in the tables with its Rayleigh reflectance; false when the
// tables cannot reach it.
bool place_with_rayleigh(const Tables& tables, const Observation& obs, Placed& p, Array<float, 7>& ref_ray) {
  if (!place(tables, obs, p)) return false;
  intangle_ray(tables, obs.solar_zenith, obs.view_zenith, p.mphi, p.k, p.wspeed, p.wind, ref_ray);
  return true;
}

}  // namespace

std::array<float, kBands> simulate_reflectance(const Tables& tables, const Observation& obs, const Mixture& m) {
  if (m.small_mode < 1 || m.small_mode > kNsmall || m.big_mode < 1 || m.big_mode > kNbig)
    throw std::invalid_argument("ocean::simulate_reflectance: small mode 1..4 and big mode 1..5");
  std::array<float, kBands> out;
  Placed p;
  Array<float, 7> ref_ray{};
  // A thickness that is not a number finds no interval of the thickness
  // grid, which the interpolation would give as 0.
  if (std::isnan(m.aot_550) || std::isnan(m.small_mode_weighting) || !place_with_rayleigh(tables, obs, p, ref_ray)) {
    out.fill(kNaN);
    return out;
  }
  auto refsmall = std::make_unique<Array<float, kNsmall, kNwav, kNtau>>();
  auto refbig = std::make_unique<Array<float, kNbig, kNwav, kNtau>>();
  intangle(tables, obs.solar_zenith, obs.view_zenith, p.mphi, p.k, p.wspeed, p.wind, ref_ray, *refsmall, *refbig);
  float grid[kNtau];
  for (int itau = 1; itau <= kNtau; ++itau) grid[itau - 1] = tables.tauas(1, 2, itau);
  for (int b = 1; b <= kBands; ++b) {
    float ys[kNtau];
    for (int itau = 1; itau <= kNtau; ++itau)
      ys[itau - 1] = (*refsmall)(m.small_mode, b, itau) * m.small_mode_weighting +
                     (1.0f - m.small_mode_weighting) * (*refbig)(m.big_mode, b, itau);
    interp(kNtau, m.aot_550, grid, ys, out[static_cast<size_t>(b - 1)]);
  }
  return out;
}

std::array<float, kBands> mixture_optical_thickness(const Tables& tables, float wind_u, float wind_v,
                                                    const Mixture& m) {
  if (m.small_mode < 1 || m.small_mode > kNsmall || m.big_mode < 1 || m.big_mode > kNbig)
    throw std::invalid_argument("ocean::mixture_optical_thickness: small mode 1..4 and big mode 1..5");
  std::array<float, kBands> out;
  if (std::isnan(wind_u) || std::isnan(wind_v)) {
    out.fill(kNaN);
    return out;
  }
  int32_t iws1 = 0, iws2 = 0;
  float wspeed = 0.0f;
  Array<float, 4> wind{};
  indx_wspeed(wind_u, wind_v, iws1, iws2, wspeed, wind);
  // No ratio flag: the thickness is the mixture's own, not limited.
  One one{};
  one.tau550 = m.aot_550;
  one.small_weight = m.small_mode_weighting;
  auto extnorsmall = std::make_unique<Array<float, kNsmall, kNwav>>();
  auto extnorbig = std::make_unique<Array<float, kNbig, kNwav>>();
  compute_alltau(tables, one, *extnorsmall, *extnorbig, m.small_mode, m.big_mode, iws1, iws2, wspeed, wind);
  for (int b = 1; b <= kBands; ++b) out[static_cast<size_t>(b - 1)] = one.tau_wav_total(b);
  return out;
}

std::array<float, kBands> rayleigh_reflectance(const Tables& tables, const Observation& obs) {
  std::array<float, kBands> out;
  Placed p;
  Array<float, 7> ref_ray{};
  if (!place_with_rayleigh(tables, obs, p, ref_ray)) {
    out.fill(kNaN);
    return out;
  }
  for (int b = 1; b <= kBands; ++b) out[static_cast<size_t>(b - 1)] = ref_ray(b);
  return out;
}

}  // namespace ocean
