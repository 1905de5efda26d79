// Physical aerosol quantities of one fitted solution.
#pragma once

#include <cstdint>

#include "driver/one.h"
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

// Every mode property is first brought to the wind speed over the bracket
// iws1..iws2, then the two modes are combined. Bands where neither mode has a
// positive thickness get zeros.
void compute_invervar(const Tables& t, const One& one, int32_t ismall, int32_t ibig, int32_t iws1, int32_t iws2,
                      float wspeed, const Array<float, 4>& wind, float mthet0,
                      const Array<float, kNwav, kNsmall>& albedo_r_small_final,
                      const Array<float, kNwav, kNsmall>& albedo_t_small_final,
                      const Array<float, kNwav, kNbig>& albedo_r_big_final,
                      const Array<float, kNwav, kNbig>& albedo_t_big_final,
                      const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau, DerivedQuantities& q);

}  // namespace ocean
