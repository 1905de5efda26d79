#include "inversion/minimise.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "interp/interp.h"

namespace ocean {

int shlsrt_passes(int n) { return static_cast<int>(std::log(static_cast<float>(n)) * 1.4426950f + 1e-5f); }

void shlsrt(int n, float* arr, float* brr) {
  const int passes = shlsrt_passes(n);
  int m = n;
  for (int pass = 1; pass <= passes; ++pass) {
    m = m / 2;
    for (int j = 1; j <= n - m; ++j) {
      int i = j;
      for (;;) {
        const int l = i + m;
        if (!(arr[i - 1] > arr[l - 1])) break;
        std::swap(arr[i - 1], arr[l - 1]);
        std::swap(brr[i - 1], brr[l - 1]);
        i = i - m;
        if (i < 1) break;
      }
    }
  }
}

namespace {

// The objective with its list lengths as compile-time constants when Ntau and
// Nwave are given (the minimiser always uses 6 and 7), else taken from two.
template <int Ntau, int Nwave>
float objective(float weight, One& one, const Two& two) {
  one.fit_error = 0.0f;
  float asum1 = 0.0f;
  one.tau550 = 0.0f;
  // Lengths beyond the working lists' capacity are cut to it.
  const int ntau = Ntau > 0 ? Ntau : std::min(two.ntau, kMaxPoints);
  const int nwave = Nwave > 0 ? Nwave : std::min(two.nwave, kMaxBands);

  // The mixture's reflectance of band b at grid point t (1-based), as the sum
  // of the two products. Only the points the interpolations use are formed.
  auto ys = [&](int t, int b) {
    return one.ref_small_mode(b, t) * weight + (1.0f - weight) * one.ref_big_mode(b, t);
  };

  // Optical thickness: the measured 0.87 um reflectance on the mixture's
  // band-4 curve, continued linearly beyond the grid.
  float x[kMaxPoints];
  for (int t = 1; t <= ntau; ++t) x[t - 1] = ys(t, 4);
  float y1 = 0.0f;
  interp(ntau, one.ref_meas(4), x, one.tau_grid.data(), y1);
  one.tau550 = y1;

  // Modelled spectrum: every band at tau550 on the same thickness grid.
  const Located at = interp_locate(ntau, one.tau550, one.tau_grid.data());
  for (int b = 1; b <= nwave; ++b) one.ref_model(b) = interp_apply_with(at, [&](int i) { return ys(i + 1, b); });

  constexpr int numwav = 6;
  for (int k = 1; k <= numwav; ++k) {
    const int index_wave = k + 1;
    float denom = one.ref_meas_fit(index_wave) - two.refray(index_wave) + 0.01f;
    if (denom < 0.01f) denom = 0.01f;
    const float r = (one.ref_meas_fit(index_wave) - one.ref_model(index_wave)) / denom;
    asum1 = r * r + asum1;
  }
  one.fit_error = std::sqrt(asum1 / 6.0f);
  return one.fit_error;
}

}  // namespace

float fmin(float weight, One& one, const Two& two) {
  if (two.ntau == kMaxPoints && two.nwave == kMaxBands) return objective<kMaxPoints, kMaxBands>(weight, one, two);
  return objective<0, 0>(weight, one, two);
}

void submin(float& funmin, const Array<float, 7>& ref_ray, One& one, Two& two) {
  two.ntau = 6;
  two.nwave = 7;
  for (int b = 1; b <= 7; ++b) two.refray(b) = ref_ray(b);
  one.small_weight = 0.0f;
  float ax = 0.0f, bx = 1.0f, xmin = 0.0f;
  halving(ax, bx, [&](float w) { return fmin(w, one, two); }, xmin, funmin);
  one.small_weight = xmin;
}

}  // namespace ocean
