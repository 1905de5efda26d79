#include "inversion/invervar.h"

#include <cmath>

#include "driver/geometry.h"
#include "interp/interp.h"

namespace ocean {

void compute_invervar(const Tables& t, const One& one, int32_t ismall, int32_t ibig, int32_t iws1, int32_t iws2,
                      float wspeed, const Array<float, 4>& wind, float mthet0,
                      const Array<float, kNwav, kNsmall>& albedo_r_small_final,
                      const Array<float, kNwav, kNsmall>& albedo_t_small_final,
                      const Array<float, kNwav, kNbig>& albedo_r_big_final,
                      const Array<float, kNwav, kNbig>& albedo_t_big_final,
                      const Array<float, kNtau, kNwav, kNsmall>& albedo_r_small_tau, DerivedQuantities& q) {
  // The wind-speed level, the same for every property.
  float windspeed_lut[4] = {};
  int num = 0;
  for (int32_t iws = iws1; iws <= iws2; ++iws) windspeed_lut[num++] = wind(iws);
  const Located at = interp_locate(num, wspeed, windspeed_lut);
  auto at_wind = [&](auto property) {
    float list[4] = {};
    for (int n = 0; n < num; ++n) list[n] = property(iws1 + n);
    return interp_apply(at, list);
  };

  q.nbig = 0.0f;
  q.nsmall = 0.0f;
  q.ccn = 0.0f;
  q.effradius = 0.0f;
  q.mass_con_ocean = 0.0f;

  const float ext_small = at_wind([&](int32_t iws) { return t.extsmall(iws, ismall, 2); });
  const float ccn_small = at_wind([&](int32_t iws) { return t.ccnsmall(iws, ismall); });
  const float ext_big = at_wind([&](int32_t iws) { return t.extbig(iws, ibig, 2); });
  q.nsmall = one.tau550_small / ext_small;
  q.ccn = q.nsmall * ccn_small;
  q.nbig = one.tau550_big / ext_big;
  if (q.nsmall > 0.0f || q.nbig > 0.0f) {
    const float m3s = at_wind([&](int32_t iws) { return t.momentssmall(iws, ismall, 3); });
    const float m3b = at_wind([&](int32_t iws) { return t.momentsbig(iws, ibig, 3); });
    const float m2s = at_wind([&](int32_t iws) { return t.momentssmall(iws, ismall, 2); });
    const float m2b = at_wind([&](int32_t iws) { return t.momentsbig(iws, ibig, 2); });
    q.effradius = (q.nsmall * m3s + q.nbig * m3b) / (q.nsmall * m2s + q.nbig * m2b);
    q.mass_con_ocean = q.nsmall * m3s + q.nbig * m3b;
  } else {
    q.effradius = 0.0f;
    q.mass_con_ocean = 0.0f;
  }

  const float cos_sza = std::cos(mthet0 * kDegToRad);
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    const float ws = at_wind([&](int32_t iws) { return t.albedosmall(iws, ismall, iwav); });
    const float bs = at_wind([&](int32_t iws) { return t.backscttsmall(iws, ismall, iwav); });
    const float wb = at_wind([&](int32_t iws) { return t.albedobig(iws, ibig, iwav); });
    const float bb = at_wind([&](int32_t iws) { return t.backscttbig(iws, ibig, iwav); });
    const float gs = at_wind([&](int32_t iws) { return t.assymsmall(iws, ismall, iwav); });
    const float gb = at_wind([&](int32_t iws) { return t.assymbig(iws, ibig, iwav); });
    const float ts = one.tau_wav_small(iwav);
    const float tb = one.tau_wav_big(iwav);
    if (ts > 0.0f || tb > 0.0f) {
      const float scat_small = ts * ws;
      const float scat_big = tb * wb;
      q.backscatt(iwav) = (bs * scat_small + scat_big * bb) / (scat_small + scat_big);
      q.assym(iwav) = (gs * scat_small + scat_big * gb) / (scat_small + scat_big);
      const float r = (ts * albedo_r_small_final(iwav, ismall) + tb * albedo_r_big_final(iwav, ibig)) / (ts + tb);
      q.ref_flux(iwav) = (r - albedo_r_small_tau(1, iwav, 1)) * cos_sza;
      q.trans_flux(iwav) =
          (ts * albedo_t_small_final(iwav, ismall) + tb * albedo_t_big_final(iwav, ibig)) / (ts + tb);
    } else {
      q.backscatt(iwav) = 0.0f;
      q.assym(iwav) = 0.0f;
      q.ref_flux(iwav) = 0.0f;
      q.trans_flux(iwav) = 0.0f;
    }
  }
}

}  // namespace ocean
