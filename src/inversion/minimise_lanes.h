// Four minimisations at once: submin, halving, shlsrt and fmin (minimise.h)
// with one mode pair in each lane. Every lane does the scalar routines'
// operations in their order, and its own comparisons decide its own halving
// steps and sort exchanges, so each lane ends with the bits the scalar
// routines give its pair.
#pragma once

#include "interp/lanes.h"
#include "inversion/minimise.h"
#include "lut/array.h"

namespace ocean::lanes {

// Shell sort of arr[0..N-1] into ascending order, permuting brr alike, in
// every lane: the exchanges of shlsrt with its passes and gaps. Where shlsrt
// stops moving an element down its chain, the elements below are already in
// order, so making the remaining comparisons of the chain exchanges nothing:
// the lanes run the whole chain and keep the scalar order of ties.
// The passes are shlsrt_passes(N), 2 for five keys and 1 for three (the
// tests check both against it).
template <int N>
constexpr int kShlsrtPasses = N == 5 ? 2 : N == 3 ? 1 : -1;

template <int N>
inline void shlsrt(F4* arr, F4* brr) {
  constexpr int passes = kShlsrtPasses<N>;
  static_assert(passes > 0);
  int m = N;
  for (int pass = 1; pass <= passes; ++pass) {
    m = m / 2;
    for (int j = 1; j <= N - m; ++j) {
      for (int i = j; i >= 1; i -= m) {
        const int l = i + m;
        const M4 swap = arr[i - 1] > arr[l - 1];
        const F4 ai = arr[i - 1], bi = brr[i - 1];
        arr[i - 1] = exchange_low(ai, arr[l - 1]);
        arr[l - 1] = exchange_high(ai, arr[l - 1]);
        brr[i - 1] = select(swap, brr[l - 1], bi);
        brr[l - 1] = select(swap, bi, brr[l - 1]);
      }
    }
  }
}

// What fmin leaves in the shared record, per lane: the last evaluation's
// tau550, ref_model and fit_error.
struct Evaluation {
  F4 tau550;
  F4 ref_model[7];  // bands 1..7
  F4 fit_error;
};

// The fixed inputs of fmin for four mode pairs, one per lane: the mixture's
// two reflectance curves (band 1..7, point 1..6, 0-based here), the
// thickness grid and the measured reflectances, with each band's
// denominator of the fitting error (the same in every evaluation).
struct Pairs {
  F4 ref_small_mode[7][6];
  F4 ref_big_mode[7][6];
  F4 tau_grid[6];
  F4 ref_meas4;
  // The grid ascends strictly and ref_meas(4) is a number: where the lanes
  // agree, the intervals of both interpolations follow from counts.
  bool grid_ascending;
  bool meas4_number;
  F4 ref_meas_fit[7];
  F4 denom[7];
};

// Fills the inputs that are the same for every pair of an observation.
void set_observation(Pairs& p, const Array<float, 6>& tau_grid, const Array<float, 7>& ref_meas,
                     const Array<float, 7>& ref_meas_fit, const Array<float, 7>& refray);

// fmin on every lane at the lane's weight.
F4 fmin(F4 weight, const Pairs& p, Evaluation& last);

// halving on every lane, func taking and giving four lanes. The three
// moves of an iteration exclude each other (the first needs rmin <= x1, the
// others rmin > x1; the second |rmin - x| below the tolerance, the third
// above it), so each lane's move is decided on the values the iteration
// starts with.
template <typename Func>
void halving(F4& a, F4& b, Func&& func, F4& xmin, F4& fxmin) {
  const F4 one = splat(1.0f), two = splat(2.0f), tol = splat(1e-6f);
  F4 iflag = splat(0.0f);
  F4 x = (a + b) / two;
  F4 fa = func(a);
  F4 fb = func(b);
  F4 fx = func(x);
  for (int iter = 1; iter <= 10; ++iter) {
    const F4 x1 = (a + x) / two;
    const F4 x2 = (b + x) / two;
    const F4 fx1 = func(x1);
    const F4 fx2 = func(x2);
    F4 arr1[5] = {a, b, x, x1, x2};
    F4 arr2[5] = {fa, fb, fx, fx1, fx2};
    shlsrt<5>(arr2, arr1);
    const F4 rmin = arr1[0];
    const M4 lower = rmin <= x1;
    const M4 beyond_x1 = rmin > x1;
    const M4 middle = (abs(rmin - x) < tol * abs(x)) & beyond_x1;
    const M4 upper = (rmin >= x2) & (abs(rmin - x) > tol * abs(x)) & beyond_x1;
    a = select(middle, x1, select(upper, x, a));
    fa = select(middle, fx1, select(upper, fx, fa));
    b = select(lower, x, select(middle, x2, b));
    fb = select(lower, fx, select(middle, fx2, fb));
    x = select(lower, x1, select(upper, x2, x));
    fx = select(lower, fx1, select(upper, fx2, fx));
    iflag = iflag + keep(lower | middle | upper, one);
  }
  F4 arr1[3] = {a, b, x};
  F4 arr2[3] = {fa, fb, fx};
  shlsrt<3>(arr2, arr1);
  const M4 stuck = iflag <= one;
  xmin = select(stuck, splat(999.0f), arr1[0]);
  fxmin = select(stuck, splat(9.99f), arr2[0]);
}

// What submin gives each lane: funmin, small_weight, and fmin's last
// evaluation.
struct Search {
  float funmin[kLanes];
  float small_weight[kLanes];
  float tau550[kLanes];
  float fit_error[kLanes];
  float ref_model[7][kLanes];
};

// submin on every lane of p.
void submin(const Pairs& p, Search& s);

}  // namespace ocean::lanes
