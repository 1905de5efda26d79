// Physical aerosol quantities of one fitted solution.
#pragma once

#include <cstdint>

#include "shared/one.h"
#include "interp/wind_level.h"
#include "lut/array.h"
#include "lut/tables.h"

namespace ocean {

struct DerivedQuantities {
  float nsmall;          // particles of the small mode (tau550_small / extinction)
  float nbig;            // particles of the big mode
  float ccn;             // CCN concentration (small mode)
  float effradius;       // effective radius of the mixture; 0 without particles
  float mass_con_ocean;  // sum of particles times third moment; 0 without particles
  Array<float, 7> backscatt;   // backscattering ratio, weighted by scattering thickness
  Array<float, 7> assym;       // asymmetry factor, weighted alike
  Array<float, 7> ref_flux;    // aerosol reflected flux, weighted by thickness
  Array<float, 7> trans_flux;  // transmitted flux, weighted by thickness
};

// The properties of one mode that the derived quantities read, brought to
// the observation's wind speed. They depend on the mode alone, so one
// observation needs them once per mode.
struct ModeAtWind {
  float ext550;   // extinction at 0.55 um
  float ccn;      // CCN per particle (small modes; 0 for big modes)
  float moment2;  // second and third moments of the size distribution
  float moment3;
  Array<float, 7> albedo;     // single-scattering albedo per band
  Array<float, 7> backscatt;  // backscattering ratio per band
  Array<float, 7> assym;      // asymmetry factor per band
};

void small_mode_at_wind(const Tables& t, int32_t ismall, const WindLevel& w, ModeAtWind& m);
void big_mode_at_wind(const Tables& t, int32_t ibig, const WindLevel& w, ModeAtWind& m);

// The derived quantities of the current solution from its modes' properties
// at the wind speed; cos_sza is solar_zenith_cosine(mthet0). Bands where
// neither mode has a positive thickness get zeros.
void combine_modes(const One& one, const ModeAtWind& small, const ModeAtWind& big, int32_t ismall, int32_t ibig,
                   float cos_sza, const Array<float, kNwav, kNsmall>& albedo_r_small_final,
                   const Array<float, kNwav, kNsmall>& albedo_t_small_final,
                   const Array<float, kNwav, kNbig>& albedo_r_big_final,
                   const Array<float, kNwav, kNbig>& albedo_t_big_final,
                   const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau, DerivedQuantities& q);

// Every mode property is first brought to the wind speed over the bracket
// iws1..iws2, then the two modes are combined (combine_modes).
void compute_invervar(const Tables& t, const One& one, int32_t ismall, int32_t ibig, int32_t iws1, int32_t iws2,
                      float wspeed, const Array<float, 4>& wind, float mthet0,
                      const Array<float, kNwav, kNsmall>& albedo_r_small_final,
                      const Array<float, kNwav, kNsmall>& albedo_t_small_final,
                      const Array<float, kNwav, kNbig>& albedo_r_big_final,
                      const Array<float, kNwav, kNbig>& albedo_t_big_final,
                      const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau, DerivedQuantities& q);

}  // namespace ocean
