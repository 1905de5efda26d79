/*
 * Reduces the angle, flux and extinction tables to one observation, locating each grid bracket
 * once and reusing that position for every table entry that shares it. Reflectances run through
 * one angle cascade: intangle_ray gives the Rayleigh values, which intangle then takes as
 * thickness point 1 of every mode. Fluxes take two stages, since intsolarzenith_albedo_tran fills
 * the per-thickness arrays that inttau_albedo_tran later reads at the solution's optical
 * thickness. Extinctions are brought to the wind speed before split_tau550 turns them into
 * spectral thicknesses stored in One. Vector paths handle the regular brackets, and scalar loops
 * handle the rest.
 */
#include "interp/reflectance.h"

#include "interp/interp.h"
#include "interp/lanes.h"

namespace ocean {

namespace {

// Supplies the three angle grids from the tables, so both reflectance routines build their cascade
// from the same abscissae; only the wind grid comes from the caller.
AngleCascade cascade_for(const Tables& t, float mthet0, float mthet, float mphi, const AngleBrackets& k,
                         float wspeed, const Array<float, 4>& wind) {
  return make_angle_cascade(t.phc, t.thet, t.thet0, wind, mthet0, mthet, mphi, wspeed, k);
}

// flux_at_solar_zenith with two-point solar-zenith and wind levels, both
// located inside: two thickness points at once, the lanes holding the
// reflected and transmitted terms of both at each level. The two wind speeds
// of a bracket lie side by side in the tables.
template <int Ncase>
void flux_in_lanes(const Array<float, kNws, kNth0, kNtau, kNwav, Ncase>& albedo_r,
                   const Array<float, kNws, kNth0, kNtau, kNwav, Ncase>& albedo_t, const Located& at_sza,
                   int32_t kszam1, int32_t iws1, const WindLevel& w, Array<float, kNtau, kNwav, Ncase>& r_tau,
                   Array<float, kNtau, kNwav, Ncase>& t_tau) {
  using namespace lanes;
  using Table = Array<float, kNws, kNth0, kNtau, kNwav, Ncase>;
  // pos gives the distance of an element from (1, 1, 1, 1, 1), so these are the pointer steps to
  // the next solar zenith and the next thickness point.
  constexpr int kStrideTh0 = Table::pos(1, 2, 1, 1, 1);
  constexpr int kStrideTau = Table::pos(1, 1, 2, 1, 1);
  // Adjacent wind speeds let load_pairs fetch both from one address. An even kNtau keeps the last
  // pair inside the table: with six points itau takes 1, 3 and 5, and the last step covers 5 and
  // 6.
  static_assert(Table::pos(2, 1, 1, 1, 1) == 1 && kNtau % 2 == 0);
  const F4 t_sza = splat(at_sza.t), t_ws = splat(w.at.t);
  auto solar_zenith = [&](const float* p) {
    const F4 y1 = load_pairs(p, p + kStrideTau), y2 = load_pairs(p + kStrideTh0, p + kStrideTau + kStrideTh0);
    return (y2 - y1) * t_sza + y1;  // (point, wind): (a, 1), (a, 2), (b, 1), (b, 2)
  };
  for (int icase = 1; icase <= Ncase; ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav)
      for (int itau = 1; itau <= kNtau; itau += 2) {
        // The address is that of the lower wind speed, lower solar zenith and first point of the
        // pair; the strides reach the other seven entries.
        const F4 r = solar_zenith(albedo_r.at(iws1, kszam1, itau, iwav, icase));
        const F4 t = solar_zenith(albedo_t.at(iws1, kszam1, itau, iwav, icase));
        // Regroups by wind speed: r holds a1, a2, b1, b2 (point, then wind), so the even lanes of
        // r and t are the four terms at the first speed and the odd lanes those at the second.
        const F4 w1 = even_lanes(r, t), w2 = odd_lanes(r, t);
        const F4 v = (w2 - w1) * t_ws + w1;  // r(a), r(b), t(a), t(b)
        // Thickness is the first axis of the results, so one pair store fills points itau and itau
        // + 1.
        store_low_pair(r_tau.at(itau, iwav, icase), v);
        store_high_pair(t_tau.at(itau, iwav, icase), v);
      }
}

// Flux terms of one family of modes: solar zenith at each bracket wind
// speed, then wind speed. With the two-point solar-zenith bracket the
// bracketing gives (and a solar zenith that is a number), the two entries of
// each list lie one solar-zenith stride apart and the interval is the first.
template <int Ncase>
void flux_at_solar_zenith(const Array<float, kNws, kNth0, kNtau, kNwav, Ncase>& albedo_r,
                          const Array<float, kNws, kNth0, kNtau, kNwav, Ncase>& albedo_t, const Located& at_sza,
                          int32_t kszam1, int32_t kszap1, int32_t iws1, const WindLevel& w,
                          Array<float, kNtau, kNwav, Ncase>& r_tau, Array<float, kNtau, kNwav, Ncase>& t_tau) {
  using Table = Array<float, kNws, kNth0, kNtau, kNwav, Ncase>;
  constexpr int kStrideTh0 = Table::pos(1, 2, 1, 1, 1);
  // A bracket of two points whose solar zenith is not a number has lo = -1, so it fails this test
  // and goes through interp_apply, which returns 0 for it.
  const bool two_points = kszap1 == kszam1 + 1 && at_sza.lo == 0;
  // flux_in_lanes has no test for a missing interval and always reads two wind speeds, so a single
  // speed or an unlocated one must stay in the loop below.
  if (two_points && w.num == 2 && w.at.lo == 0) {
    flux_in_lanes(albedo_r, albedo_t, at_sza, kszam1, iws1, w, r_tau, t_tau);
    return;
  }
  for (int icase = 1; icase <= Ncase; ++icase) {
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      for (int itau = 1; itau <= kNtau; ++itau) {
        // One entry per wind speed of the bracket, reflected in yy and transmitted in yyy; entries
        // from w.num on stay 0.
        float yy[4] = {}, yyy[4] = {};
        for (int n = 0; n < w.num; ++n) {
          const int32_t iws = iws1 + n;
          if (two_points) {
            const float* r = albedo_r.at(iws, kszam1, itau, iwav, icase);
            const float* t = albedo_t.at(iws, kszam1, itau, iwav, icase);
            // The same operations in the same order as interp_apply with lo = 0, so this shortcut
            // gives the same bits as the general path.
            yy[n] = (r[kStrideTh0] - r[0]) * at_sza.t + r[0];
            yyy[n] = (t[kStrideTh0] - t[0]) * at_sza.t + t[0];
            continue;
          }
          float y[kMaxBracket], yy1[kMaxBracket];
          int ll = 0;
          // Gathers the entries in the order and with the limit that locate_bracket used for the
          // abscissae, so at_sza.lo indexes y and yy1 correctly. With kszam1 = kszap1 there is one
          // entry, and it is returned as it stands.
          for (int32_t ith0 = kszam1; ith0 <= kszap1 && ll < kMaxBracket; ++ith0, ++ll) {
            y[ll] = albedo_r(iws, ith0, itau, iwav, icase);
            yy1[ll] = albedo_t(iws, ith0, itau, iwav, icase);
          }
          yy[n] = interp_apply(at_sza, y);
          yyy[n] = interp_apply(at_sza, yy1);
        }
        r_tau(itau, iwav, icase) = interp_apply(w.at, yy);
        t_tau(itau, iwav, icase) = interp_apply(w.at, yyy);
      }
    }
  }
}

// Flux terms of one mode at the abscissa xbar over the mode's 0.55 um
// thickness grid (six points).
template <int Ncase>
void flux_at_thickness(const Array<float, Ncase, kNwav, kNtau>& tau, const Array<float, kNtau, kNwav, Ncase>& r_tau,
                       const Array<float, kNtau, kNwav, Ncase>& t_tau, int32_t icase, float xbar,
                       Array<float, kNwav, Ncase>& r_final, Array<float, kNwav, Ncase>& t_final) {
  // Thickness is the last axis of tau, so its points are not contiguous and are copied out; band 2
  // supplies the abscissae for every band.
  float x[kNtau];
  for (int itau = 1; itau <= kNtau; ++itau) x[itau - 1] = tau(icase, 2, itau);
  // Beyond the grid the end interval is continued: with last abscissae 2 and 3, terms 0.4 and 0.3
  // and xbar 4, t is 2 and the result (0.3 - 0.4) * 2 + 0.4 = 0.2.
  const Located at = interp_locate(kNtau, xbar, x);
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    // Here thickness is the first axis, so the address of point 1 serves directly as the list of
    // ordinates. Only the column of icase is written.
    r_final(iwav, icase) = interp_apply(at, r_tau.at(1, iwav, icase));
    t_final(iwav, icase) = interp_apply(at, t_tau.at(1, iwav, icase));
  }
}

}  // namespace

void intangle_ray(const Tables& t, float mthet0, float mthet, float mphi, const AngleBrackets& k, float wspeed,
                  const Array<float, 4>& wind, Array<float, 7>& ref_ray) {
  // The cascade and the cosine do not depend on the band, so they are formed once; the Rayleigh
  // table has no thickness or mode axis, hence one block per band.
  const AngleCascade c = cascade_for(t, mthet0, mthet, mphi, k, wspeed, wind);
  const float cos_sza = solar_zenith_cosine(mthet0);
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    const float v = cascade_value(c, t.ref_rayall.at(1, 1, 1, 1, iwav));
    ref_ray(iwav) = to_reflectance(v, cos_sza);
  }
}

namespace {

// Reflectance of points 2..6 of every band of modes first..first+3 of an
// aerosol table (mode fastest in both the table and refs), four modes at once.
template <int Ncase>
void four_modes_in_lanes(const AngleCascade& c, float cos_sza,
                         const Array<float, kNws, kNphi, kNth, kNth0, kNtau, kNwav, Ncase>& table, int first,
                         Array<float, Ncase, kNwav, kNtau>& refs) {
  // May be called only where c.in_lanes holds, because cascade_values requires it. Point 1 is left
  // unset for intangle to fill.
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    for (int itau = 2; itau <= kNtau; ++itau) {
      const float* block[4];
      for (int l = 0; l < 4; ++l) block[l] = table.at(1, 1, 1, 1, itau, iwav, first + l);
      // Lane l holds mode first + l, and mode is the first axis of refs, so a single store writes
      // four consecutive modes; first + 3 must not exceed Ncase.
      lanes::store(refs.at(first, iwav, itau), to_reflectance(cascade_values(c, block), cos_sza));
    }
}

// Scalar counterpart of four_modes_in_lanes for a single mode. cascade_value carries no in_lanes
// condition, so this serves irregular brackets as well as the mode left over from a group of four.
template <int Ncase>
void one_mode(const AngleCascade& c, float cos_sza,
              const Array<float, kNws, kNphi, kNth, kNth0, kNtau, kNwav, Ncase>& table, int icase,
              Array<float, Ncase, kNwav, kNtau>& refs) {
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    for (int itau = 2; itau <= kNtau; ++itau) {
      const float v = cascade_value(c, table.at(1, 1, 1, 1, itau, iwav, icase));
      refs(icase, iwav, itau) = to_reflectance(v, cos_sza);
    }
}

}  // namespace

void intangle(const Tables& t, float mthet0, float mthet, float mphi, const AngleBrackets& k, float wspeed,
              const Array<float, 4>& wind, const Array<float, 7>& ref_ray,
              Array<float, kNsmall, kNwav, kNtau>& refsmall, Array<float, kNbig, kNwav, kNtau>& refbig) {
  const AngleCascade c = cascade_for(t, mthet0, mthet, mphi, k, wspeed, wind);
  const float cos_sza = solar_zenith_cosine(mthet0);
  // The lane calls below are written out for these counts: four small modes make one group, and
  // five big modes make one group plus mode 5. Other counts would leave modes unset or run past
  // the arrays.
  static_assert(kNsmall == 4 && kNbig == 5);
  if (c.in_lanes) {
    four_modes_in_lanes(c, cos_sza, t.aints, 1, refsmall);
    four_modes_in_lanes(c, cos_sza, t.aintb, 1, refbig);
    one_mode(c, cos_sza, t.aintb, 5, refbig);
  } else {
    for (int icase = 1; icase <= kNsmall; ++icase) one_mode(c, cos_sza, t.aints, icase, refsmall);
    for (int icase = 1; icase <= kNbig; ++icase) one_mode(c, cos_sza, t.aintb, icase, refbig);
  }
  // The loops above start at point 2, so point 1 of every mode is set here, and ref_ray must
  // already hold the result of intangle_ray for this observation.
  for (int icase = 1; icase <= kNsmall; ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav) refsmall(icase, iwav, 1) = ref_ray(iwav);
  for (int icase = 1; icase <= kNbig; ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav) refbig(icase, iwav, 1) = ref_ray(iwav);
}

void intsolarzenith_albedo_tran(const Tables& t, float mthet0, int32_t kszam1, int32_t kszap1, int32_t iws1,
                                int32_t iws2, float wspeed, const Array<float, 4>& wind,
                                Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau,
                                Array<float, kNtau, kNwav, kNbig>& albedo_r_big_tau,
                                Array<float, kNtau, kNwav, kNsmall>& albedo_t_small_tau,
                                Array<float, kNtau, kNwav, kNbig>& albedo_t_big_tau) {
  // Both positions depend only on the observation, so the small and big families share them.
  const Located at_sza = locate_bracket(t.thet0.data(), kszam1, kszap1, mthet0);
  const WindLevel w = wind_level(iws1, iws2, wspeed, wind);
  flux_at_solar_zenith(t.albedo_r_small, t.albedo_t_small, at_sza, kszam1, kszap1, iws1, w, albedo_r_small_tau,
                       albedo_t_small_tau);
  flux_at_solar_zenith(t.albedo_r_big, t.albedo_t_big, at_sza, kszam1, kszap1, iws1, w, albedo_r_big_tau,
                       albedo_t_big_tau);
}

void extnor_small_at_wind(const Tables& t, int32_t ismall, const WindLevel& w,
                          Array<float, kNsmall, kNwav>& extnorsmall) {
  // The ratio is taken at each wind speed before at_wind combines them, which is not the same as
  // dividing two interpolated extinctions. Only row ismall is written; the other modes keep their
  // earlier values.
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    extnorsmall(ismall, iwav) =
        at_wind(w, [&](int32_t iws) { return t.extsmall(iws, ismall, iwav) / t.extsmall(iws, ismall, 2); });
}

void extnor_big_at_wind(const Tables& t, int32_t ibig, const WindLevel& w, Array<float, kNbig, kNwav>& extnorbig) {
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    extnorbig(ibig, iwav) = at_wind(w, [&](int32_t iws) { return t.extbig(iws, ibig, iwav) / t.extbig(iws, ibig, 2); });
}

void split_tau550(One& one, const Array<float, kNsmall, kNwav>& extnorsmall,
                  const Array<float, kNbig, kNwav>& extnorbig, int32_t ismall, int32_t ibig) {
  // The lower limit runs first and includes 0.7: in glint, 0.5 becomes -0.02, while 6 passes on to
  // the next line and becomes 5. The result replaces one.tau550, so later readers see the limited
  // value.
  if (one.tau550 <= 0.7f && one.ratio_flag_inglint == 1) one.tau550 = -0.02f;
  if (one.tau550 > 5.0f && (one.ratio_flag_inglint == 1 || one.ratio_flag_offglint == 1)) one.tau550 = 5.0f;
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    one.tau550_small = one.tau550 * one.small_weight;
    // The big part is the remainder, so the parts add up to the total: tau550 0.4 with
    // small_weight 0.25 gives 0.1 and 0.3. A tau550 of -0.02 makes both negative for a weight
    // between 0 and 1.
    one.tau550_big = one.tau550 - one.tau550_small;
    const float small_part = extnorsmall(ismall, iwav) * one.tau550_small;
    const float big_part = extnorbig(ibig, iwav) * one.tau550_big;
    one.tau_wav_total(iwav) = small_part + big_part;
    one.tau_wav_small(iwav) = extnorsmall(ismall, iwav) * one.tau550_small;
    one.tau_wav_big(iwav) = extnorbig(ibig, iwav) * one.tau550_big;
  }
}

void compute_alltau(const Tables& t, One& one, Array<float, kNsmall, kNwav>& extnorsmall,
                    Array<float, kNbig, kNwav>& extnorbig, int32_t ismall, int32_t ibig, int32_t iws1, int32_t iws2,
                    float wspeed, const Array<float, 4>& wind) {
  const WindLevel w = wind_level(iws1, iws2, wspeed, wind);
  // Both rows must be filled before split_tau550 reads them; it uses only rows ismall and ibig, so
  // the other modes need not be current.
  extnor_small_at_wind(t, ismall, w, extnorsmall);
  extnor_big_at_wind(t, ibig, w, extnorbig);
  split_tau550(one, extnorsmall, extnorbig, ismall, ibig);
}

void inttau_albedo_tran(const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau,
                        const Array<float, kNtau, kNwav, kNbig>& albedo_r_big_tau,
                        const Array<float, kNtau, kNwav, kNsmall>& albedo_t_small_tau,
                        const Array<float, kNtau, kNwav, kNbig>& albedo_t_big_tau,
                        Array<float, kNwav, kNsmall>& albedo_r_small_final,
                        Array<float, kNwav, kNbig>& albedo_r_big_final,
                        Array<float, kNwav, kNsmall>& albedo_t_small_final,
                        Array<float, kNwav, kNbig>& albedo_t_big_final, const Tables& t, int32_t ismall,
                        int32_t ibig, float tau_total_550) {
  // Each mode has its own thickness grid, so the same tau_total_550 is located separately for the
  // small and the big mode. Only columns ismall and ibig of the final arrays change.
  flux_at_thickness(t.tauas, albedo_r_small_tau, albedo_t_small_tau, ismall, tau_total_550, albedo_r_small_final,
                    albedo_t_small_final);
  flux_at_thickness(t.tauab, albedo_r_big_tau, albedo_t_big_tau, ibig, tau_total_550, albedo_r_big_final,
                    albedo_t_big_final);
}

}  // namespace ocean
