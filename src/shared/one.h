// The shared record of one run: what the driver and the inversion
// routines exchange without passing it as an argument. A plain record of
// 32-bit members in a fixed order; zero at the start of a run.
#pragma once

#include <cstdint>
#include <type_traits>

#include "lut/array.h"

namespace ocean {

struct One {
  Array<float, 7, 6> ref_small_mode;  // (band, point) of the small mode being fitted
  Array<float, 7, 6> ref_big_mode;    // (band, point) of the big mode being fitted
  Array<float, 6> tau_grid;           // 0.55 um optical thickness of the six grid points
  float tau550_small;                 // small-mode share of tau550
  float tau550_big;                   // big-mode share of tau550
  Array<float, 7> ref_meas;           // measured reflectances
  float fit_error;                    // fitting error of the last objective evaluation
  Array<float, 7> ref_model;          // mixture reflectance of the last evaluation
  float tau550;                       // 0.55 um optical thickness of the last evaluation, then limited
  float small_weight;                 // small-mode weighting chosen for the current pair
  Array<float, 7> tau_wav_total;      // optical thickness of the current solution per band
  Array<float, 7> tau_wav_small;
  Array<float, 7> tau_wav_big;
  int32_t qcontrol;                   // error code of the run (column Q)
  Array<float, 7> ref_meas_fit;       // copy of ref_meas used by the fit
  int32_t ratio_flag_offglint;        // 0 or 1
  int32_t ratio_flag_inglint;         // 0 or 1
};

static_assert(std::is_standard_layout_v<One> && std::is_trivially_copyable_v<One>);
static_assert(sizeof(One) == 4 * (42 + 42 + 6 + 1 + 1 + 7 + 1 + 7 + 1 + 1 + 7 + 7 + 7 + 1 + 7 + 1 + 1));

}  // namespace ocean
