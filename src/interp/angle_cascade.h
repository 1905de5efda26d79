// The four-level cascade that brings an angle table to the observation:
// linear in relative azimuth, then view zenith, then solar zenith (degrees),
// then wind speed, each over the grid points of its bracket.
#pragma once

#include <cstdint>

#include "interp/interp.h"
#include "lut/array.h"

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
};

constexpr int kMaxBracket = 16;  // a bracket spans at most a whole grid

AngleCascade make_angle_cascade(const Array<float, 16>& phc, const Array<float, 16>& thet,
                                const Array<float, 16>& thet0, const Array<float, 4>& wind, float mthet0,
                                float mthet, float mphi, float wspeed, const AngleBrackets& k);

// value(iws, iphi, ith, ith0) gives the table entry; the result is the entry
// at the observation, before any scaling.
template <typename Value>
float cascade_value(const AngleCascade& c, Value value) {
  const AngleBrackets& k = c.k;
  float yy3[kMaxBracket];
  int kk = 0;
  for (int32_t iws = k.iws1; iws <= k.iws2; ++iws) {
    float yy2[kMaxBracket];
    int ll = 0;
    for (int32_t ith0 = k.kszam1; ith0 <= k.kszap1; ++ith0) {
      float yy1[kMaxBracket];
      int mm = 0;
      for (int32_t ith = k.kthem1; ith <= k.kthep1; ++ith) {
        float y[kMaxBracket];
        int nn = 0;
        for (int32_t iphi = k.kphim1; iphi <= k.kphip1; ++iphi) y[nn++] = value(iws, iphi, ith, ith0);
        yy1[mm++] = interp_apply(c.at_phi, y);
      }
      yy2[ll++] = interp_apply(c.at_th, yy1);
    }
    yy3[kk++] = interp_apply(c.at_th0, yy2);
  }
  return interp_apply(c.at_ws, yy3);
}

// A cascaded table value v as a reflectance: (v * pi) / cos(solar zenith), in
// this order, in single precision.
float to_reflectance(float v, float mthet0);

}  // namespace ocean
