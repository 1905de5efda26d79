#include "inversion/minimise_lanes.h"

#include "interp/interp_lanes.h"

namespace ocean::lanes {

void set_observation(Pairs& p, const Array<float, 6>& tau_grid, const Array<float, 7>& ref_meas,
                     const Array<float, 7>& ref_meas_fit, const Array<float, 7>& refray) {
  for (int t = 1; t <= 6; ++t) p.tau_grid[t - 1] = splat(tau_grid(t));
  p.ref_meas4 = splat(ref_meas(4));
  for (int b = 1; b <= 7; ++b) {
    p.ref_meas_fit[b - 1] = splat(ref_meas_fit(b));
    float denom = ref_meas_fit(b) - refray(b) + 0.01f;
    if (denom < 0.01f) denom = 0.01f;
    p.denom[b - 1] = splat(denom);
  }
}

F4 fmin(F4 weight, const Pairs& p, Evaluation& last) {
  const F4 rest = splat(1.0f) - weight;
  // The mixture's reflectance of band b (0-based) at every grid point.
  auto ys = [&](int b, F4* y) {
    for (int t = 0; t < 6; ++t) y[t] = p.ref_small_mode[b][t] * weight + rest * p.ref_big_mode[b][t];
  };

  // Optical thickness: the measured 0.87 um reflectance on band 4's curve.
  F4 x[6];
  ys(3, x);
  last.tau550 = interp_apply(interp_locate<6>(p.ref_meas4, x), p.tau_grid);

  // Modelled spectrum at tau550, from the two points of the interval when
  // every lane has the same one.
  const Located<6> at = interp_locate<6>(last.tau550, p.tau_grid);
  const int i = common_interval(at);
  for (int b = 0; b < 7; ++b) {
    if (i >= 0) {
      const F4 y1 = p.ref_small_mode[b][i] * weight + rest * p.ref_big_mode[b][i];
      const F4 y2 = p.ref_small_mode[b][i + 1] * weight + rest * p.ref_big_mode[b][i + 1];
      last.ref_model[b] = (y2 - y1) * at.t + y1;
      continue;
    }
    F4 y[6];
    if (b == 3) {
      for (int t = 0; t < 6; ++t) y[t] = x[t];
    } else {
      ys(b, y);
    }
    last.ref_model[b] = interp_apply(at, y);
  }

  F4 asum1 = splat(0.0f);
  for (int k = 1; k <= 6; ++k) {
    const F4 r = (p.ref_meas_fit[k] - last.ref_model[k]) / p.denom[k];
    asum1 = r * r + asum1;
  }
  last.fit_error = sqrt(asum1 / splat(6.0f));
  return last.fit_error;
}

void submin(const Pairs& p, Search& s) {
  Evaluation last{};
  F4 ax = splat(0.0f), bx = splat(1.0f), xmin = splat(0.0f), funmin = splat(0.0f);
  halving(ax, bx, [&](F4 w) { return fmin(w, p, last); }, xmin, funmin);
  store(s.funmin, funmin);
  store(s.small_weight, xmin);
  store(s.tau550, last.tau550);
  store(s.fit_error, last.fit_error);
  for (int b = 0; b < 7; ++b) store(s.ref_model[b], last.ref_model[b]);
}

}  // namespace ocean::lanes
