// Piecewise-linear interpolation through a short list of points, continued
// linearly beyond both ends: the only interpolation of the retrieval.
#pragma once

namespace ocean {

// yout = value at xin of the polyline through (xarr[i], yarr[i]), i < npoint
// (abscissae expected ascending). The interval is found by a linear search
// from the low end; xin equal to an interior abscissa takes the lower
// interval. npoint < 1, or no interval found (xin not a number): 0. One point:
// its ordinate, whatever xin. An interval of zero or negative width is taken
// as width 1. With t = (xin - x1) / d the value is (y2 - y1) * t + y1.
void interp(int npoint, float xin, const float* xarr, const float* yarr, float& yout);

// The part of interp that depends only on the abscissae and xin: which
// interval, and t. Many lookups share their abscissae (one grid bracket for
// every table entry), so they locate once and apply the result to each list
// of ordinates; interp itself is locate followed by apply, so both give the
// same bits.
struct Located {
  int npoint;  // number of points
  int lo;      // 0-based start of the interval, -1 when none was found
  float t;     // (xin - x1) / d
};

Located interp_locate(int npoint, float xin, const float* xarr);

inline float interp_apply(const Located& at, const float* yarr) {
  if (at.npoint < 1) return 0.0f;
  if (at.npoint == 1) return yarr[0];
  if (at.lo < 0) return 0.0f;
  const float y1 = yarr[at.lo], y2 = yarr[at.lo + 1];
  return (y2 - y1) * at.t + y1;
}

}  // namespace ocean
