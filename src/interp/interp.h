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
inline void interp(int npoint, float xin, const float* xarr, const float* yarr, float& yout);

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

// The first two tests of the search do not depend on the interval tried, so
// they are made once before it; the interval chosen is the same.
inline Located interp_locate(int npoint, float xin, const float* xarr) {
  Located at{npoint, -1, 0.0f};
  if (npoint < 2) return at;
  if (xin <= xarr[0]) {
    at.lo = 0;
  } else if (xin >= xarr[npoint - 1]) {
    at.lo = npoint - 2;
  } else {
    for (int i = 0; i < npoint - 1; ++i) {
      if (xarr[i] <= xin && xin <= xarr[i + 1]) {
        at.lo = i;
        break;
      }
    }
    if (at.lo < 0) return at;
  }
  const float x1 = xarr[at.lo], x2 = xarr[at.lo + 1];
  float d = x2 - x1;
  if (d <= 0.0f) d = 1.0f;
  at.t = (xin - x1) / d;
  return at;
}

// The interpolated value with the ordinate of 0-based point i given by
// y(i); only the (at most two) ordinates the result needs are asked for.
template <typename Ordinate>
inline float interp_apply_with(const Located& at, Ordinate y) {
  if (at.npoint < 1) return 0.0f;
  if (at.npoint == 1) return y(0);
  if (at.lo < 0) return 0.0f;
  const float y1 = y(at.lo), y2 = y(at.lo + 1);
  return (y2 - y1) * at.t + y1;
}

inline float interp_apply(const Located& at, const float* yarr) {
  return interp_apply_with(at, [yarr](int i) { return yarr[i]; });
}

inline void interp(int npoint, float xin, const float* xarr, const float* yarr, float& yout) {
  yout = 0.0f;
  yout = interp_apply(interp_locate(npoint, xin, xarr), yarr);
}

constexpr int kMaxBracket = 16;  // a bracket spans at most a whole grid

// The level of a grid bracket: xin located on the grid values lo..hi
// (1-based) of grid (grid[0] is the first grid value), at most kMaxBracket
// of them.
inline Located locate_bracket(const float* grid, int lo, int hi, float xin) {
  float x[kMaxBracket];
  int n = 0;
  for (int i = lo; i <= hi && n < kMaxBracket; ++i) x[n++] = grid[i - 1];
  return interp_locate(n, xin, x);
}

}  // namespace ocean
