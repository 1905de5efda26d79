// Bringing the reflectance and flux tables to the observation.
#pragma once

#include <cstdint>

#include "shared/one.h"
#include "interp/angle_cascade.h"
#include "interp/wind_level.h"
#include "lut/array.h"
#include "lut/tables.h"

namespace ocean {

// Rayleigh reflectance of each band at the observation (ref_rayall through
// the angle cascade, scaled by pi / cos(mthet0)).
void intangle_ray(const Tables& t, float mthet0, float mthet, float mphi, const AngleBrackets& k, float wspeed,
                  const Array<float, 4>& wind, Array<float, 7>& ref_ray);

// Reflectance of every mode, band and thickness point at the observation;
// point 1 is the Rayleigh reflectance ref_ray.
void intangle(const Tables& t, float mthet0, float mthet, float mphi, const AngleBrackets& k, float wspeed,
              const Array<float, 4>& wind, const Array<float, 7>& ref_ray,
              Array<float, kNsmall, kNwav, kNtau>& refsmall, Array<float, kNbig, kNwav, kNtau>& refbig);

// Reflected and transmitted flux terms of every mode, band and thickness
// point at the observation's solar zenith and wind speed: (point, band, mode).
void intsolarzenith_albedo_tran(const Tables& t, float mthet0, int32_t kszam1, int32_t kszap1, int32_t iws1,
                                int32_t iws2, float wspeed, const Array<float, 4>& wind,
                                Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau,
                                Array<float, kNtau, kNwav, kNbig>& albedo_r_big_tau,
                                Array<float, kNtau, kNwav, kNsmall>& albedo_t_small_tau,
                                Array<float, kNtau, kNwav, kNbig>& albedo_t_big_tau);

// The normalised extinction (each band's over band 2's) of one mode at the
// wind speed: the mode's seven entries.
void extnor_small_at_wind(const Tables& t, int32_t ismall, const WindLevel& w,
                          Array<float, kNsmall, kNwav>& extnorsmall);
void extnor_big_at_wind(const Tables& t, int32_t ibig, const WindLevel& w, Array<float, kNbig, kNwav>& extnorbig);

// Limits one.tau550 under the ratio flags (-0.02 for an in-glint thickness
// of at most 0.7, at most 5 under either flag) and splits it into the
// spectral optical thicknesses of the current solution, with the modes'
// normalised extinction.
void split_tau550(One& one, const Array<float, kNsmall, kNwav>& extnorsmall,
                  const Array<float, kNbig, kNwav>& extnorbig, int32_t ismall, int32_t ibig);

// Brings the normalised extinction of the current modes to the wind speed,
// then split_tau550.
void compute_alltau(const Tables& t, One& one, Array<float, kNsmall, kNwav>& extnorsmall,
                    Array<float, kNbig, kNwav>& extnorbig, int32_t ismall, int32_t ibig, int32_t iws1, int32_t iws2,
                    float wspeed, const Array<float, 4>& wind);

// Flux terms of the current modes at the solution's total 0.55 um optical
// thickness tau_total_550, over each mode's own thickness grid.
void inttau_albedo_tran(const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau,
                        const Array<float, kNtau, kNwav, kNbig>& albedo_r_big_tau,
                        const Array<float, kNtau, kNwav, kNsmall>& albedo_t_small_tau,
                        const Array<float, kNtau, kNwav, kNbig>& albedo_t_big_tau,
                        Array<float, kNwav, kNsmall>& albedo_r_small_final,
                        Array<float, kNwav, kNbig>& albedo_r_big_final,
                        Array<float, kNwav, kNsmall>& albedo_t_small_final,
                        Array<float, kNwav, kNbig>& albedo_t_big_final, const Tables& t, int32_t ismall,
                        int32_t ibig, float tau_total_550);

}  // namespace ocean
