// interp_locate and interp_apply (interp.h) on four lanes at once: each lane
// locates its own value among its own abscissae and gets the interval and t
// the scalar search gives it, then its value by the same operations.
#pragma once

#include "interp/lanes.h"

namespace ocean::lanes {

// The interval of each lane as one condition per interval (at most one holds
// in a lane; none where the scalar search finds no interval), and t.
template <int N>
struct Located {
  M4 at[N - 1];  // at[i]: the lane's interval starts at 0-based point i
  M4 found;      // an interval was found
  F4 t;          // (xin - x1) / d
};

// As the scalar interp_locate with npoint = N >= 2: at or below the first
// abscissa the first interval, at or above the last the last one, else the
// first interval whose ends enclose xin.
template <int N>
inline Located<N> interp_locate(F4 xin, const F4* xarr) {
  static_assert(N >= 2);
  Located<N> at;
  const M4 low = xin <= xarr[0];
  const M4 high = and_not(xin >= xarr[N - 1], low);
  M4 taken = low | high;
  for (int i = 0; i < N - 1; ++i) {
    const M4 inside = and_not((xarr[i] <= xin) & (xin <= xarr[i + 1]), taken);
    at.at[i] = inside;
    taken = taken | inside;
  }
  at.at[0] = at.at[0] | low;
  at.at[N - 2] = at.at[N - 2] | high;
  at.found = taken;
  F4 x1 = splat(0.0f), x2 = splat(0.0f);
  for (int i = 0; i < N - 1; ++i) {
    x1 = either(x1, keep(at.at[i], xarr[i]));
    x2 = either(x2, keep(at.at[i], xarr[i + 1]));
  }
  F4 d = x2 - x1;
  d = select(d <= splat(0.0f), splat(1.0f), d);
  at.t = (xin - x1) / d;
  return at;
}

// As the scalar interp_apply: (y2 - y1) * t + y1 over the lane's interval,
// 0 where none was found.
template <int N>
inline F4 interp_apply(const Located<N>& at, const F4* yarr) {
  F4 y1 = splat(0.0f), y2 = splat(0.0f);
  for (int i = 0; i < N - 1; ++i) {
    y1 = either(y1, keep(at.at[i], yarr[i]));
    y2 = either(y2, keep(at.at[i], yarr[i + 1]));
  }
  return keep(at.found, (y2 - y1) * at.t + y1);
}

// interp_locate's t and interp_apply's value for an interval starting at lo
// in every lane.
inline F4 t_on(int lo, F4 xin, const F4* xarr) {
  F4 d = xarr[lo + 1] - xarr[lo];
  d = select(d <= splat(0.0f), splat(1.0f), d);
  return (xin - xarr[lo]) / d;
}
inline F4 apply_on(int lo, F4 t, const F4* yarr) { return (yarr[lo + 1] - yarr[lo]) * t + yarr[lo]; }

// The interval every lane has found, when they all have the same one; -1
// otherwise. With one, interp_apply needs only that interval's ordinates:
// (y[i + 1] - y[i]) * t + y[i].
template <int N>
inline int common_interval(const Located<N>& at) {
  for (int i = 0; i < N - 1; ++i)
    if (every_lane(at.at[i])) return i;
  return -1;
}

// The interval of xin (a number in every lane) on abscissae ascending
// strictly in every lane, when it is the same in every lane: the scalar
// search then gives the interval starting at the number of interior
// abscissae below xin. -1 when the lanes differ, for the general
// interp_locate.
template <int N>
inline int common_interval_ascending(F4 xin, const F4* xarr) {
  int lo = 0;
  for (int i = 1; i < N - 1; ++i) {
    const M4 below = xarr[i] < xin;
    if (every_lane(below)) {
      ++lo;
    } else if (!no_lane_of(below)) {
      return -1;
    }
  }
  return lo;
}

// True where every lane's abscissae ascend strictly.
template <int N>
inline bool ascending_in_every_lane(const F4* xarr) {
  M4 up = xarr[0] < xarr[1];
  for (int i = 1; i < N - 1; ++i) up = up & (xarr[i] < xarr[i + 1]);
  return every_lane(up);
}

}  // namespace ocean::lanes
