// The wind-speed level: every property at the observation is brought to its
// wind speed over the grid wind speeds of the bracket iws1..iws2, located
// once.
#pragma once

#include <cstdint>

#include "interp/interp.h"
#include "lut/array.h"

namespace ocean {

struct WindLevel {
  int32_t iws1 = 0;
  int num = 0;  // grid wind speeds in the bracket
  Located at;
};

inline WindLevel wind_level(int32_t iws1, int32_t iws2, float wspeed, const Array<float, 4>& wind) {
  WindLevel w;
  w.iws1 = iws1;
  w.at = locate_bracket(wind.data(), iws1, iws2, wspeed);
  w.num = w.at.npoint;
  return w;
}

// The value at the wind speed of property(iws), iws over the bracket.
template <typename Property>
inline float at_wind(const WindLevel& w, Property property) {
  float list[4] = {};  // the wind grid's four speeds at most
  for (int n = 0; n < w.num && n < 4; ++n) list[n] = property(w.iws1 + n);
  return interp_apply(w.at, list);
}

}  // namespace ocean
