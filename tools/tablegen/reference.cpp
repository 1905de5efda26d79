// The tables a correct reader loads from the generated files, computed from
// the model rather than read.
#include <memory>

#include "model.h"
#include "radiative.h"
#include "tablegen.h"

namespace tablegen {

// Turns the model's integer counts into the float tables. For each wind speed it rebuilds the
// geometries, then takes the molecular terms, then each small and big mode band by band. The
// quantities without a wind index, and point 1 of the big-mode fluxes, are filled after the wind
// loop because they come from the last wind index alone. Each value passes through
// decimal_to_float with the decimals of its field, so a count of 123 with 3 decimals becomes
// 0.123.
void model_tables(ocean::Tables& t, uint32_t seed) {
  const auto mp = std::make_unique<Model>(build_model(seed));
  const Model& m = *mp;
  auto geo = std::make_unique<Geometries>();
  // One scratch buffer for every band_values call; each result must be copied out before the next
  // call overwrites it.
  auto bv = std::make_unique<BandValues>();
  // albedo_r_ray / albedo_t_ray of the last small-mode file, for the big modes.
  Fluxes ray_last[kNwav];
  for (int iws = 1; iws <= kNws; ++iws) {
    const double wind = kWindSpeed[iws - 1];
    // The glint in each geometry depends on the wind, so this must run before any band_values call
    // for the same wind.
    make_geometries(m, wind, *geo);
    Fluxes ray[kNwav];
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      ray[iwav - 1] = fluxes_noaerosol(iwav, wind);
      // With null props only the molecular atmosphere is computed, and only point 1, v[0], is read
      // below.
      band_values(m, *geo, wind, nullptr, iwav, *bv);
      for (int i0 = 1; i0 <= kNth0; ++i0)
        for (int it = 1; it <= kNth; ++it)
          for (int ip = 1; ip <= kNphi; ++ip)
            t.ref_rayall(iws, ip, it, i0, iwav) = decimal_to_float(bv->v[0][i0 - 1][it - 1][ip - 1], 3);
    }
    // ray is local to one wind pass, so the last pass is saved for use after the loop.
    if (iws == kNws)
      for (int b = 0; b < kNwav; ++b) ray_last[b] = ray[b];
    for (int big = 0; big < 2; ++big)
      for (int icase = 1; icase <= mode_count(big); ++icase) {
        const ModeProps& p = m.props[big][iws - 1][icase - 1];
        for (int iwav = 1; iwav <= kNwav; ++iwav) {
          const int b = iwav - 1;
          // One call fills all five points of the band, so it stays outside the itau loop.
          band_values(m, *geo, wind, &p, iwav, *bv);
          // Starts at 2: point 1 of the fluxes is filled further down, while point 1 of aints and
          // aintb is left as it was on entry.
          for (int itau = 2; itau <= kNtau; ++itau) {
            const Fluxes fx = fluxes_mode(p, iwav, itau, wind);
            for (int i0 = 1; i0 <= kNth0; ++i0) {
              for (int it = 1; it <= kNth; ++it)
                for (int ip = 1; ip <= kNphi; ++ip) {
                  const float v = decimal_to_float(bv->v[itau - 1][i0 - 1][it - 1][ip - 1], 3);
                  if (big)
                    t.aintb(iws, ip, it, i0, itau, iwav, icase) = v;
                  else
                    t.aints(iws, ip, it, i0, itau, iwav, icase) = v;
                }
              const float r = decimal_to_float(fx.r[i0 - 1], 3), tr = decimal_to_float(fx.t[i0 - 1], 3);
              if (big) {
                t.albedo_r_big(iws, i0, itau, iwav, icase) = r;
                t.albedo_t_big(iws, i0, itau, iwav, icase) = tr;
              } else {
                t.albedo_r_small(iws, i0, itau, iwav, icase) = r;
                t.albedo_t_small(iws, i0, itau, iwav, icase) = tr;
              }
            }
          }
          // Mode properties of this wind speed.
          const float ext = decimal_to_float(p.ext[b], 4), alb = decimal_to_float(p.omega[b], 4);
          // Mode properties carry 4 decimals, against 3 for reflectances and fluxes: a count of
          // 7012 gives 0.7012.
          const float asy = decimal_to_float(p.assym[b], 4), bsc = decimal_to_float(p.backsc[b], 4);
          if (big) {
            t.extbig(iws, icase, iwav) = ext;
            t.albedobig(iws, icase, iwav) = alb;
            t.assymbig(iws, icase, iwav) = asy;
            t.backscttbig(iws, icase, iwav) = bsc;
          } else {
            t.extsmall(iws, icase, iwav) = ext;
            t.albedosmall(iws, icase, iwav) = alb;
            t.assymsmall(iws, icase, iwav) = asy;
            t.backscttsmall(iws, icase, iwav) = bsc;
          }
        }
        // Moments have no band index, so they are stored once per mode and wind, outside the band
        // loop.
        for (int k = 1; k <= ocean::kNmoment; ++k) {
          const float v = decimal_to_float(p.moments[k - 1], 4);
          if (big)
            t.momentsbig(iws, icase, k) = v;
          else
            t.momentssmall(iws, icase, k) = v;
        }
        if (!big) t.ccnsmall(iws, icase) = decimal_to_float(p.ccn, 4);
      }
    // Point 1 of the small-mode flux tables: this file's no-aerosol terms.
    for (int icase = 1; icase <= kNsmall; ++icase)
      for (int iwav = 1; iwav <= kNwav; ++iwav)
        for (int i0 = 1; i0 <= kNth0; ++i0) {
          // Every small mode gets the same molecular value, taken at its own wind, unlike the big
          // modes.
          t.albedo_r_small(iws, i0, 1, iwav, icase) = decimal_to_float(ray[iwav - 1].r[i0 - 1], 3);
          t.albedo_t_small(iws, i0, 1, iwav, icase) = decimal_to_float(ray[iwav - 1].t[i0 - 1], 3);
        }
  }
  // Point 1 of the big-mode flux tables: the last small-mode file's terms.
  for (int iws = 1; iws <= kNws; ++iws)
    for (int icase = 1; icase <= kNbig; ++icase)
      for (int iwav = 1; iwav <= kNwav; ++iwav)
        for (int i0 = 1; i0 <= kNth0; ++i0) {
          // The value does not depend on iws or icase: all winds share the terms of wind index
          // kNws.
          t.albedo_r_big(iws, i0, 1, iwav, icase) = decimal_to_float(ray_last[iwav - 1].r[i0 - 1], 3);
          t.albedo_t_big(iws, i0, 1, iwav, icase) = decimal_to_float(ray_last[iwav - 1].t[i0 - 1], 3);
        }
  // Optical thickness: the last file of each kind; point 1 from the last
  // small-mode file's no-aerosol blocks (0).
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    for (int itau = 1; itau <= kNtau; ++itau) {
      // tauas and tauab have no wind index, so wind kNws supplies them. Point 1 is set to 0
      // without consulting the model's tau.
      for (int icase = 1; icase <= kNsmall; ++icase)
        t.tauas(icase, iwav, itau) =
            decimal_to_float(itau == 1 ? 0 : m.props[0][kNws - 1][icase - 1].tau[iwav - 1][itau - 1], 4);
      for (int icase = 1; icase <= kNbig; ++icase)
        t.tauab(icase, iwav, itau) =
            decimal_to_float(itau == 1 ? 0 : m.props[1][kNws - 1][icase - 1].tau[iwav - 1][itau - 1], 4);
    }
  for (int icase = 1; icase <= kNsmall; ++icase) {
    t.rgss(icase) = decimal_to_float(m.props[0][kNws - 1][icase - 1].rg, 4);
    t.sigmas(icase) = decimal_to_float(m.props[0][kNws - 1][icase - 1].sigma, 4);
  }
  for (int icase = 1; icase <= kNbig; ++icase) {
    t.rgsb(icase) = decimal_to_float(m.props[1][kNws - 1][icase - 1].rg, 4);
    t.sigmab(icase) = decimal_to_float(m.props[1][kNws - 1][icase - 1].sigma, 4);
  }
  // Angles are counts of tenths of a degree: 355 gives 35.5.
  for (int i = 1; i <= kNth0; ++i) t.thet0(i) = decimal_to_float(kThet0Tenths[i - 1], 1);
  for (int i = 1; i <= kNth; ++i) t.thet(i) = decimal_to_float(thet_tenths(i), 1);
  for (int i = 1; i <= kNphi; ++i) {
    // Azimuths are whole degrees, kept both as integers and as floats.
    t.jphi(i) = jphi_degrees(i);
    t.phc(i) = static_cast<float>(jphi_degrees(i));
  }
  for (int i = 1; i <= kNwav; ++i) t.wave(i) = decimal_to_float(kWave4[i - 1], 4);
}

}  // namespace tablegen
