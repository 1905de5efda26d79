#include "interp/interp.h"

namespace ocean {

Located interp_locate(int npoint, float xin, const float* xarr) {
  Located at{npoint, -1, 0.0f};
  if (npoint < 2) return at;
  for (int i = 0; i < npoint - 1; ++i) {
    if (xin <= xarr[0]) {
      at.lo = 0;
      break;
    }
    if (xin >= xarr[npoint - 1]) {
      at.lo = npoint - 2;
      break;
    }
    if (xarr[i] <= xin && xin <= xarr[i + 1]) {
      at.lo = i;
      break;
    }
  }
  if (at.lo < 0) return at;
  const float x1 = xarr[at.lo], x2 = xarr[at.lo + 1];
  float d = x2 - x1;
  if (d <= 0.0f) d = 1.0f;
  at.t = (xin - x1) / d;
  return at;
}

void interp(int npoint, float xin, const float* xarr, const float* yarr, float& yout) {
  yout = 0.0f;
  yout = interp_apply(interp_locate(npoint, xin, xarr), yarr);
}

}  // namespace ocean
