/*
 * Turns one fitted pair of a small and a big mode into its derived quantities. The wind bracket is
 * located once, the tables of both modes are interpolated to that wind speed, and the fitted
 * thicknesses held in one then weight the two modes into a mixture. The mode step depends only on
 * the mode and the wind, so its results can serve many pairs, while the combining step reads one
 * and must follow the fit.
 */
#include "inversion/invervar.h"

#include "interp/angle_cascade.h"

namespace ocean {

namespace {

// The properties of mode icase of one family (tables (iws, icase, band) and
// (iws, icase, moment)) but its CCN.
template <class Prop, class Moments>
void family_mode_at_wind(const Prop& ext, const Prop& albedo, const Prop& backsctt, const Prop& assym,
                         const Moments& moments, int32_t icase, const WindLevel& w, ModeAtWind& m) {
  // Band 2 is 0.55 um, the band of the fitted thicknesses that combine_modes divides by this
  // extinction, so the two must stay in step.
  m.ext550 = at_wind(w, [&](int32_t iws) { return ext(iws, icase, 2); });
  m.moment2 = at_wind(w, [&](int32_t iws) { return moments(iws, icase, 2); });
  m.moment3 = at_wind(w, [&](int32_t iws) { return moments(iws, icase, 3); });
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    m.albedo(iwav) = at_wind(w, [&](int32_t iws) { return albedo(iws, icase, iwav); });
    m.backscatt(iwav) = at_wind(w, [&](int32_t iws) { return backsctt(iws, icase, iwav); });
    m.assym(iwav) = at_wind(w, [&](int32_t iws) { return assym(iws, icase, iwav); });
  }
}

}  // namespace

void small_mode_at_wind(const Tables& t, int32_t ismall, const WindLevel& w, ModeAtWind& m) {
  family_mode_at_wind(t.extsmall, t.albedosmall, t.backscttsmall, t.assymsmall, t.momentssmall, ismall, w, m);
  m.ccn = at_wind(w, [&](int32_t iws) { return t.ccnsmall(iws, ismall); });
}

void big_mode_at_wind(const Tables& t, int32_t ibig, const WindLevel& w, ModeAtWind& m) {
  family_mode_at_wind(t.extbig, t.albedobig, t.backscttbig, t.assymbig, t.momentsbig, ibig, w, m);
  m.ccn = 0.0f;
}

void combine_modes(const One& one, const ModeAtWind& small, const ModeAtWind& big, int32_t ismall, int32_t ibig,
                   float cos_sza, const Array<float, kNwav, kNsmall>& albedo_r_small_final,
                   const Array<float, kNwav, kNsmall>& albedo_t_small_final,
                   const Array<float, kNwav, kNbig>& albedo_r_big_final,
                   const Array<float, kNwav, kNbig>& albedo_t_big_final,
                   const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau, DerivedQuantities& q) {
  // Both extinctions must be nonzero, since the divisions run before the test for particles. A
  // thickness of 0.2 over an extinction of 0.05 gives 4 particles.
  q.nsmall = one.tau550_small / small.ext550;
  q.ccn = q.nsmall * small.ccn;
  q.nbig = one.tau550_big / big.ext550;
  if (q.nsmall > 0.0f || q.nbig > 0.0f) {
    // The radius is the ratio of the summed third to the summed second moments, not a mean of two
    // radii. With 2 small and 1 big particles, third moments 1 and 8 and second moments 1 and 4,
    // it is 10 / 6 = 1.67. Without particles the ratio would be 0 / 0, hence the zeros below.
    q.effradius = (q.nsmall * small.moment3 + q.nbig * big.moment3) / (q.nsmall * small.moment2 + q.nbig * big.moment2);
    q.mass_con_ocean = q.nsmall * small.moment3 + q.nbig * big.moment3;
  } else {
    q.effradius = 0.0f;
    q.mass_con_ocean = 0.0f;
  }

  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    const float ts = one.tau_wav_small(iwav);
    const float tb = one.tau_wav_big(iwav);
    if (ts > 0.0f || tb > 0.0f) {
      // Only the scattered part of a thickness counts for the angular properties: thicknesses 0.2
      // and 0.1 with albedos 1.0 and 0.8 weigh 0.2 and 0.08.
      const float scat_small = ts * small.albedo(iwav);
      const float scat_big = tb * big.albedo(iwav);
      q.backscatt(iwav) =
          (small.backscatt(iwav) * scat_small + scat_big * big.backscatt(iwav)) / (scat_small + scat_big);
      q.assym(iwav) = (small.assym(iwav) * scat_small + scat_big * big.assym(iwav)) / (scat_small + scat_big);
      // The fluxes are weighted by the whole thickness, absorption included, unlike the two ratios
      // above.
      const float r = (ts * albedo_r_small_final(iwav, ismall) + tb * albedo_r_big_final(iwav, ibig)) / (ts + tb);
      // The first-thickness entry of small mode 1 is the baseline for every pair, whatever ismall
      // is. The transmitted flux has neither this subtraction nor the cosine.
      q.ref_flux(iwav) = (r - albedo_r_small_tau(1, iwav, 1)) * cos_sza;
      q.trans_flux(iwav) =
          (ts * albedo_t_small_final(iwav, ismall) + tb * albedo_t_big_final(iwav, ibig)) / (ts + tb);
    } else {
      q.backscatt(iwav) = 0.0f;
      q.assym(iwav) = 0.0f;
      q.ref_flux(iwav) = 0.0f;
      q.trans_flux(iwav) = 0.0f;
    }
  }
}

void compute_invervar(const Tables& t, const One& one, int32_t ismall, int32_t ibig, int32_t iws1, int32_t iws2,
                      float wspeed, const Array<float, 4>& wind, float mthet0,
                      const Array<float, kNwav, kNsmall>& albedo_r_small_final,
                      const Array<float, kNwav, kNsmall>& albedo_t_small_final,
                      const Array<float, kNwav, kNbig>& albedo_r_big_final,
                      const Array<float, kNwav, kNbig>& albedo_t_big_final,
                      const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau, DerivedQuantities& q) {
  const WindLevel w = wind_level(iws1, iws2, wspeed, wind);
  // Neither struct has default values, so both must be filled before combine_modes reads them.
  ModeAtWind small, big;
  small_mode_at_wind(t, ismall, w, small);
  big_mode_at_wind(t, ibig, w, big);
  combine_modes(one, small, big, ismall, ibig, solar_zenith_cosine(mthet0), albedo_r_small_final,
                albedo_t_small_final, albedo_r_big_final, albedo_t_big_final, albedo_r_small_tau, q);
}

}  // namespace ocean
