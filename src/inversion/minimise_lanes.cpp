/*
 * Fits four mode pairs at once, one per lane. set_observation fills the inputs the lanes share,
 * and the reflectance curves of the pairs must also be in Pairs before submin runs the halving
 * search, which calls fmin for each trial weight. fmin takes a short path when all lanes fall in
 * the same grid interval and otherwise lets each lane use its own.
 */
#include "inversion/minimise_lanes.h"

#include <cmath>

#include "interp/interp_lanes.h"

namespace ocean::lanes {

void set_observation(Pairs& p, const Array<float, 6>& tau_grid, const Array<float, 7>& ref_meas,
                     const Array<float, 7>& ref_meas_fit, const Array<float, 7>& refray) {
  for (int t = 1; t <= 6; ++t) p.tau_grid[t - 1] = splat(tau_grid(t));
  p.ref_meas4 = splat(ref_meas(4));
  p.grid_ascending = ascending_in_every_lane<6>(p.tau_grid);
  p.meas4_number = !std::isnan(ref_meas(4));
  for (int b = 1; b <= 7; ++b) {
    p.ref_meas_fit[b - 1] = splat(ref_meas_fit(b));
    // The floor keeps the later division away from zero and negative values: measured 0.02 with
    // Rayleigh 0.03 gives 0.0, which becomes 0.01.
    float denom = ref_meas_fit(b) - refray(b) + 0.01f;
    if (denom < 0.01f) denom = 0.01f;
    p.denom[b - 1] = splat(denom);
  }
}

F4 fmin(F4 weight, const Pairs& p, Evaluation& last) {
  const F4 rest = splat(1.0f) - weight;
  // The mixture's reflectance of band b at grid point t (both 0-based).
  auto mix = [&](int b, int t) { return p.ref_small_mode[b][t] * weight + rest * p.ref_big_mode[b][t]; };

  // Optical thickness: the measured 0.87 um reflectance on band 4's curve.
  F4 x[6];
  for (int t = 0; t < 6; ++t) x[t] = mix(3, t);
  // A negative index means the lanes share no usable interval, and each lane then locates its own.
  const int lo =
      p.meas4_number && ascending_in_every_lane<6>(x) ? common_interval_ascending<6>(p.ref_meas4, x) : -1;
  last.tau550 = lo >= 0 ? apply_on(lo, t_on(lo, p.ref_meas4, x), p.tau_grid)
                        : interp_apply(interp_locate<6>(p.ref_meas4, x), p.tau_grid);

  // Modelled spectrum at tau550, from the two points of the interval when
  // every lane has the same one.
  auto model_on = [&](int i, F4 t) {
    for (int b = 0; b < 7; ++b) {
      const F4 y1 = mix(b, i), y2 = mix(b, i + 1);
      last.ref_model[b] = (y2 - y1) * t + y1;
    }
  };
  // tau550 changes with the weight, so it is tested in each evaluation, while the grid was tested
  // once.
  const int i = p.grid_ascending && every_lane(is_number(last.tau550))
                    ? common_interval_ascending<6>(last.tau550, p.tau_grid)
                    : -1;
  if (i >= 0) {
    model_on(i, t_on(i, last.tau550, p.tau_grid));
  } else {
    const Located<6> at = interp_locate<6>(last.tau550, p.tau_grid);
    const int j = common_interval(at);
    if (j >= 0) {
      model_on(j, at.t);
    } else {
      // The lanes need different grid points here, so all six are formed for each band.
      for (int b = 0; b < 7; ++b) {
        F4 y[6];
        for (int t = 0; t < 6; ++t) y[t] = mix(b, t);
        last.ref_model[b] = interp_apply(at, y);
      }
    }
  }

  F4 asum1 = splat(0.0f);
  // Index 0 is band 1, which stays out of the error; the six terms are bands 2 to 7.
  for (int k = 1; k <= 6; ++k) {
    const F4 r = (p.ref_meas_fit[k] - last.ref_model[k]) / p.denom[k];
    asum1 = r * r + asum1;
  }
  last.fit_error = sqrt(asum1 / splat(6.0f));
  return last.fit_error;
}

void submin(const Pairs& p, Search& s) {
  // Each trial overwrites this record, so it ends with the trial at x2 of the tenth iteration,
  // whichever weight wins.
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
