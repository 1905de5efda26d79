/*
 * Interpolates by locating xin on the abscissae, then applying that to the ordinates.
 */
#include "interp/interp.h"

namespace ocean {

void interp(int npoint, float xin, const float* xarr, const float* yarr, float& yout) {
  yout = 0.0f;
  yout = interp_apply(interp_locate(npoint, xin, xarr), yarr);
}

}  // namespace ocean
