#include "driver/retrieval.h"

#include <cstddef>
#include <cstring>

#include "driver/geometry.h"
#include "driver/screening.h"
#include "interp/reflectance.h"
#include "inversion/invervar.h"
#include "inversion/minimise.h"
#include "inversion/minimise_lanes.h"
#include "inversion/solutions.h"
#include "lut/bracket.h"

namespace ocean {

namespace {

AngleBrackets brackets_of(const RunContext& c) {
  return AngleBrackets{c.kszam1, c.kszap1, c.kthem1, c.kthep1, c.kphim1, c.kphip1, c.iws1, c.iws2};
}

// What follows the minimisation of the current pair: its optical
// thicknesses, flux terms and derived quantities, filed as the next column of
// the solution table.
void finish_solution(const Tables& t, RunContext& c) {
  One& one = c.one;
  compute_alltau(t, one, c.extnorsmall, c.extnorbig, c.ismall, c.ibig, c.iws1, c.iws2, c.wspeed, c.wind);
  inttau_albedo_tran(c.albedo_r_small_tau, c.albedo_r_big_tau, c.albedo_t_small_tau, c.albedo_t_big_tau,
                     c.albedo_r_small_final, c.albedo_r_big_final, c.albedo_t_small_final, c.albedo_t_big_final, t,
                     c.ismall, c.ibig, one.tau_wav_total(2));
  compute_invervar(t, one, c.ismall, c.ibig, c.iws1, c.iws2, c.wspeed, c.wind, c.mthet0, c.albedo_r_small_final,
                   c.albedo_t_small_final, c.albedo_r_big_final, c.albedo_t_big_final, c.albedo_r_small_tau,
                   c.derived);
  c.nsolution = c.nsolution + 1;
  store_other(c.derived, c.funmin, c.nsolution, c.mscatt, c.array, kRows, c.ismall, c.ibig, t.wave, one);
}

// What finish_solution brings to the wind speed depends on one mode alone:
// the modes' properties, once per observation.
struct Modes {
  ModeAtWind small[kNsmall];
  ModeAtWind big[kNbig];
  float cos_sza;
  AngstromBands ln_wave;
};

// Fills m, and every mode's entries of the normalised extinction (which
// compute_alltau would fill mode by mode with the same values).
void modes_at_wind(const Tables& t, RunContext& c, Modes& m) {
  const WindLevel w = wind_level(c.iws1, c.iws2, c.wspeed, c.wind);
  for (int ismall = 1; ismall <= kNsmall; ++ismall) {
    small_mode_at_wind(t, ismall, w, m.small[ismall - 1]);
    extnor_small_at_wind(t, ismall, w, c.extnorsmall);
  }
  for (int ibig = 1; ibig <= kNbig; ++ibig) {
    big_mode_at_wind(t, ibig, w, m.big[ibig - 1]);
    extnor_big_at_wind(t, ibig, w, c.extnorbig);
  }
  m.cos_sza = solar_zenith_cosine(c.mthet0);
  m.ln_wave = angstrom_bands(t.wave);
}

// finish_solution with the modes' properties at the wind speed given.
void finish_solution(const Tables& t, const Modes& m, RunContext& c) {
  One& one = c.one;
  split_tau550(one, c.extnorsmall, c.extnorbig, c.ismall, c.ibig);
  inttau_albedo_tran(c.albedo_r_small_tau, c.albedo_r_big_tau, c.albedo_t_small_tau, c.albedo_t_big_tau,
                     c.albedo_r_small_final, c.albedo_r_big_final, c.albedo_t_small_final, c.albedo_t_big_final, t,
                     c.ismall, c.ibig, one.tau_wav_total(2));
  combine_modes(one, m.small[c.ismall - 1], m.big[c.ibig - 1], c.ismall, c.ibig, m.cos_sza, c.albedo_r_small_final,
                c.albedo_t_small_final, c.albedo_r_big_final, c.albedo_t_big_final, c.albedo_r_small_tau,
                c.derived);
  c.nsolution = c.nsolution + 1;
  store_other(c.derived, c.funmin, c.nsolution, c.mscatt, c.array, kRows, c.ismall, c.ibig, m.ln_wave, one);
}

// The 20 minimisations one after another, one column of the solution table
// each, in the order (small 1, big 1), (1, 2), ..., (4, 5).
void solution_loop_one_by_one(const Tables& t, RunContext& c) {
  One& one = c.one;
  c.nsolution = 0;
  for (c.ismall = 1; c.ismall <= kNsmall; ++c.ismall) {
    for (c.itau = 1; c.itau <= kNtau; ++c.itau) {
      one.tau_grid(c.itau) = t.tauas(1, 2, c.itau);
      for (c.iwav = 1; c.iwav <= kNwav; ++c.iwav)
        one.ref_small_mode(c.iwav, c.itau) = c.refsmall(c.ismall, c.iwav, c.itau);
    }
    for (c.ibig = 1; c.ibig <= kNbig; ++c.ibig) {
      for (c.itau = 1; c.itau <= kNtau; ++c.itau)
        for (c.iwav = 1; c.iwav <= kNwav; ++c.iwav)
          one.ref_big_mode(c.iwav, c.itau) = c.refbig(c.ibig, c.iwav, c.itau);
      submin(c.funmin, c.ref_ray, one, c.two);
      finish_solution(t, c);
    }
  }
}

// The same with the four small modes side by side: for each big mode, the
// minimisations of its four pairs run in the lanes of one search; then the
// pairs are finished in the order above, each with what its own
// minimisation left in the shared records, and with each mode's properties
// at the wind speed formed once. At the end the shared records
// hold what the one-by-one loop leaves.
void solution_loop_side_by_side(const Tables& t, RunContext& c) {
  static_assert(kNsmall == lanes::kLanes);
  One& one = c.one;
  for (int itau = 1; itau <= kNtau; ++itau) one.tau_grid(itau) = t.tauas(1, 2, itau);
  c.two.ntau = 6;
  c.two.nwave = 7;
  for (int b = 1; b <= 7; ++b) c.two.refray(b) = c.ref_ray(b);

  lanes::Pairs pairs;
  lanes::set_observation(pairs, one.tau_grid, one.ref_meas, one.ref_meas_fit, c.two.refray);
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    for (int itau = 1; itau <= kNtau; ++itau)
      pairs.ref_small_mode[iwav - 1][itau - 1] = lanes::load(c.refsmall.at(1, iwav, itau));
  lanes::Search search[kNbig];
  for (int ibig = 1; ibig <= kNbig; ++ibig) {
    for (int iwav = 1; iwav <= kNwav; ++iwav)
      for (int itau = 1; itau <= kNtau; ++itau)
        pairs.ref_big_mode[iwav - 1][itau - 1] = lanes::splat(c.refbig(ibig, iwav, itau));
    lanes::submin(pairs, search[ibig - 1]);
  }

  Modes modes;
  modes_at_wind(t, c, modes);
  c.nsolution = 0;
  for (c.ismall = 1; c.ismall <= kNsmall; ++c.ismall) {
    for (c.ibig = 1; c.ibig <= kNbig; ++c.ibig) {
      const lanes::Search& s = search[c.ibig - 1];
      const int lane = c.ismall - 1;
      c.funmin = s.funmin[lane];
      one.small_weight = s.small_weight[lane];
      one.tau550 = s.tau550[lane];
      one.fit_error = s.fit_error[lane];
      for (int b = 1; b <= 7; ++b) one.ref_model(b) = s.ref_model[b - 1][lane];
      finish_solution(t, modes, c);
    }
  }
  for (c.itau = 1; c.itau <= kNtau; ++c.itau)
    for (c.iwav = 1; c.iwav <= kNwav; ++c.iwav) {
      one.ref_small_mode(c.iwav, c.itau) = c.refsmall(kNsmall, c.iwav, c.itau);
      one.ref_big_mode(c.iwav, c.itau) = c.refbig(kNbig, c.iwav, c.itau);
    }
}

// Steps from the observation to the flagging; returns at the first screening
// exit, leaving the code it names.
void screen_and_retrieve(const Tables& t, RunContext& c, Minimisations m) {
  One& one = c.one;
  compute_geometry(c.mthet0, c.azm0, c.mthet, c.azm, c.mphi, c.mscatt, c.mglint);

  one.qcontrol = 0;
  c.qcontrol_special = 0;
  one.ratio_flag_offglint = 0;
  one.ratio_flag_inglint = 0;
  mark_glint_band(c.mglint, one);

  if (!geometry_in_tables(c.mthet0, c.mthet, c.mphi)) {
    one.qcontrol = -6;
    return;
  }
  set_index_inter(c.mthet0, c.mthet, c.mphi, t.thet0, c.kszam1, c.kszap1, c.kthem1, c.kthep1, c.kphim1, c.kphip1);
  indx_wspeed(c.ugrd, c.vgrd, c.iws1, c.iws2, c.wspeed, c.wind);
  intangle_ray(t, c.mthet0, c.mthet, c.mphi, brackets_of(c), c.wspeed, c.wind, c.ref_ray);

  if (!processing_gate(c.mglint, one)) return;
  low_signal_tests(c.ref_ray(4), one, c.qcontrol_special);
  if (missing_value(one)) return;
  if (c.qcontrol_special != 0 && c.qcontrol_special != 2) return;

  c.stage_written = 1;
  intsolarzenith_albedo_tran(t, c.mthet0, c.kszam1, c.kszap1, c.iws1, c.iws2, c.wspeed, c.wind,
                             c.albedo_r_small_tau, c.albedo_r_big_tau, c.albedo_t_small_tau, c.albedo_t_big_tau);
  intangle(t, c.mthet0, c.mthet, c.mphi, brackets_of(c), c.wspeed, c.wind, c.ref_ray, c.refsmall, c.refbig);
  if (m == Minimisations::side_by_side)
    solution_loop_side_by_side(t, c);
  else
    solution_loop_one_by_one(t, c);

  average_output(c.array, kRows, c.ave_array, c.new_array, one);
  if (reported_thickness_tests(c.ave_array(row::tau_total + 1, 2), c.qcontrol_special, one))
    c.console_message = 1;
}

}  // namespace

// Parts of the context as byte ranges [first, last).
void zero_bytes(RunContext& c, size_t first, size_t last) {
  std::memset(reinterpret_cast<unsigned char*>(&c) + first, 0, last - first);
}

// The two ranges the retrieval stage writes in full whenever it runs: from
// the interpolated reflectances to the normalised extinction, and the
// solution and reported tables.
constexpr size_t kStageFirst = offsetof(RunContext, refsmall), kStageLast = offsetof(RunContext, funmin);
constexpr size_t kTablesFirst = offsetof(RunContext, array), kTablesLast = offsetof(RunContext, new_array);

// Sets ctx to zero but for the ranges the retrieval stage writes in full;
// those are set to zero after the run if it stopped before that stage and
// an earlier run had written them, so they are never set twice.
void retrieve(const Tables& t, const ObservationRecord& obs, RunContext& ctx, Minimisations m) {
  const bool stage_was_written = ctx.stage_written != 0;
  zero_bytes(ctx, 0, kStageFirst);
  zero_bytes(ctx, kStageLast, kTablesFirst);
  zero_bytes(ctx, kTablesLast, sizeof ctx);
  ctx.mthet0 = obs.mthet0;
  ctx.azm0 = obs.azm0;
  ctx.mthet = obs.mthet;
  ctx.azm = obs.azm;
  ctx.ugrd = obs.ugrd;
  ctx.vgrd = obs.vgrd;
  for (int b = 1; b <= 7; ++b) ctx.one.ref_meas(b) = obs.ref_meas[b - 1];
  for (int b = 1; b <= 7; ++b) ctx.one.ref_meas_fit(b) = ctx.one.ref_meas(b);

  screen_and_retrieve(t, ctx, m);
  fill_qaflag_ocean(ctx.quality_to_pass, ctx.one);
  if (ctx.stage_written == 0 && stage_was_written) {
    zero_bytes(ctx, kStageFirst, kStageLast);
    zero_bytes(ctx, kTablesFirst, kTablesLast);
  }
}

ResultRecord result_record(const RunContext& ctx) {
  ResultRecord r;
  r.mthet0 = ctx.mthet0;
  r.mthet = ctx.mthet;
  r.mphi = ctx.mphi;
  r.mscatt = ctx.mscatt;
  for (int b = 1; b <= 7; ++b) r.tau[b - 1] = ctx.ave_array(row::tau_total + b - 1, 2);
  r.isml = nearest_integer(ctx.ave_array(row::small_mode, 2));
  r.ibig = nearest_integer(ctx.ave_array(row::big_mode, 2));
  r.smw = ctx.ave_array(row::small_weight, 2);
  r.err = ctx.ave_array(row::fit_error, 2);
  r.q = ctx.one.qcontrol;
  r.qc = ctx.quality_to_pass;
  return r;
}

}  // namespace ocean
