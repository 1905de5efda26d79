// Placing the observation in the angle and wind-speed grids of the tables.
#pragma once

#include <cstdint>

#include "lut/array.h"

namespace ocean {

// Lower and upper grid indices enclosing each angle, computed from the known
// grid spacing: solar zenith 0, 12, .., 48 (= thet0(5)), then 54, .., 84; view
// zenith 0, 6, .., 90; relative azimuth 0, 12, .., 180. The upper clamps at 10
// and 15 act one cell early, so the last interval of a grid is reached only
// by its last grid value. Valid for 0 <= mthet0 <= 84, 0 <= mthet <= 72,
// 0 <= mphi <= 180.
void set_index_inter(float mthet0, float mthet, float mphi, const Array<float, 16>& thet0, int32_t& kszam1,
                     int32_t& kszap1, int32_t& kthem1, int32_t& kthep1, int32_t& kphim1, int32_t& kphip1);

// Wind speed from its components, the wind grid 2, 6, 10, 14 and the bracket
// (iws1, iws2): the last grid speed not above the speed and the next one;
// (1, 1) below 2 and (4, 4) from 14 up.
void indx_wspeed(float ugrd, float vgrd, int32_t& iws1, int32_t& iws2, float& wspeed, Array<float, 4>& wind);

}  // namespace ocean
