// Fitting-error minimisation over the small-mode weighting of one mode pair.
#pragma once

#include <cmath>

#include "shared/one.h"
#include "inversion/two.h"
#include "lut/array.h"

namespace ocean {

// Shell sort of arr[0..n-1] into ascending order, permuting brr alike. The
// number of passes is the whole part of log2(n), evaluated in single
// precision as ln(n) * 1.4426950 + 1e-5; the gaps halve from n. Equal keys
// are never exchanged, but gaps above 1 can still reorder them (with n = 5
// the gaps are 2 and 1), which decides ties between equally good points.
void shlsrt(int n, float* arr, float* brr);

// The number of passes of shlsrt for n keys.
int shlsrt_passes(int n);

// Capacity of the objective's working lists (6 points and 7 bands are used).
constexpr int kMaxPoints = 6;
constexpr int kMaxBands = 7;

// Interval-halving minimisation of func over [a, b]: exactly ten iterations,
// each evaluating the quarter points x1, x2 beside the midpoint x and keeping
// the half (lower, middle or upper) around the best of the five points; 23
// evaluations in all. xmin and fxmin are the best of a, b and x at the end
// (999 and 9.99 if fewer than two iterations moved the interval). a and b
// are moved by the search.
template <typename Func>
void halving(float& a, float& b, Func&& func, float& xmin, float& fxmin) {
  int iflag = 0;
  xmin = 0.0f;
  fxmin = 0.0f;
  float x = (a + b) / 2.0f;
  float fa = func(a);
  float fb = func(b);
  float fx = func(x);
  for (int iter = 1; iter <= 10; ++iter) {
    float x1 = (a + x) / 2.0f;
    float x2 = (b + x) / 2.0f;
    float fx1 = func(x1);
    float fx2 = func(x2);
    float arr1[5] = {a, b, x, x1, x2};
    float arr2[5] = {fa, fb, fx, fx1, fx2};
    shlsrt(5, arr2, arr1);
    const float rmin = arr1[0];
    if (rmin <= x1) {  // minimum in the lower half
      b = x;
      fb = fx;
      x = x1;
      fx = fx1;
      ++iflag;
    }
    if (std::fabs(rmin - x) < 1e-6f * std::fabs(x) && rmin > x1) {  // at the midpoint
      a = x1;
      fa = fx1;
      b = x2;
      fb = fx2;
      ++iflag;
    }
    if (rmin >= x2 && std::fabs(rmin - x) > 1e-6f * std::fabs(x) && rmin > x1) {  // upper half
      a = x;
      fa = fx;
      x = x2;
      fx = fx2;
      ++iflag;
    }
  }
  if (iflag <= 1) {
    xmin = 999.0f;
    fxmin = 9.99f;
    return;
  }
  float arr1[3] = {a, b, x};
  float arr2[3] = {fa, fb, fx};
  shlsrt(3, arr2, arr1);
  xmin = arr1[0];
  fxmin = arr2[0];
}

// The fitting error of the mixture weight * small mode + (1 - weight) * big
// mode: tau550 from the measured 0.87 um reflectance on the mixture's curve,
// the modelled spectrum at tau550, and the root mean square over bands
// 0.55..2.13 um of (measured - modelled) / max(measured - Rayleigh + 0.01,
// 0.01). Leaves tau550, ref_model and fit_error of this evaluation in one.
float fmin(float weight, One& one, const Two& two);

// Minimises fmin over the weighting in [0, 1]: funmin is the least error and
// one.small_weight its weighting; one.tau550, ref_model and fit_error belong
// to the last evaluation of the search, not necessarily to the best point.
void submin(float& funmin, const Array<float, 7>& ref_ray, One& one, Two& two);

}  // namespace ocean
