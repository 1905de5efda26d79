// The four-level cascade that brings an angle table to the observation:
// linear in relative azimuth, then view zenith, then solar zenith (degrees),
// then wind speed, each over the grid points of its bracket.
#pragma once

#include <cstdint>

#include "interp/interp.h"
#include "interp/lanes.h"
#include "lut/array.h"
#include "lut/tables.h"

namespace ocean {

struct AngleBrackets {
  int32_t kszam1, kszap1, kthem1, kthep1, kphim1, kphip1, iws1, iws2;
};

// Every list of one level has the same abscissae (the bracket's grid values)
// and is evaluated at the same observation value, so each level is located
// once per observation.
struct AngleCascade {
  AngleBrackets k;
  Located at_phi, at_th, at_th0, at_ws;
  // Every angle bracket holds two grid points and the wind bracket one or
  // two (as the bracketing always gives), and every angle is a number: the
  // cascade then reads the table directly at fixed strides.
  bool regular;
  // Regular with two wind speeds and the wind speed between them (the wind
  // level is then a two-point one like the others): the levels can run in
  // vector lanes, and four blocks at once.
  bool in_lanes;
};

// The (wind speed, azimuth, view zenith, solar zenith) block of an angle
// table for one thickness point, band and mode (or one band, for the
// Rayleigh table): the leading four axes of every reflectance table, stored
// contiguously.
using AngleBlock = Array<float, kNws, kNphi, kNth, kNth0>;

AngleCascade make_angle_cascade(const Array<float, 16>& phc, const Array<float, 16>& thet,
                                const Array<float, 16>& thet0, const Array<float, 4>& wind, float mthet0,
                                float mthet, float mphi, float wspeed, const AngleBrackets& k);

// The entry at the observation of the block starting at `block` (its element
// (1, 1, 1, 1)), before any scaling.
float cascade_value(const AngleCascade& c, const float* block);

// cascade_value of four blocks, one per lane; only where c.in_lanes.
lanes::F4 cascade_values(const AngleCascade& c, const float* const block[4]);

// cos(mthet0 * 0.017453292) in single precision: the denominator of the
// reflectance scaling, the same for every value of one observation.
float solar_zenith_cosine(float mthet0);

// A cascaded table value v as a reflectance: (v * pi) / cos(solar zenith), in
// this order, in single precision.
inline float to_reflectance(float v, float cos_sza) { return (v * 3.1415927f) / cos_sza; }
inline lanes::F4 to_reflectance(lanes::F4 v, float cos_sza) {
  return (v * lanes::splat(3.1415927f)) / lanes::splat(cos_sza);
}

}  // namespace ocean
