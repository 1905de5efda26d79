// An observation simulated from the model itself (not from the tables), for
// closure runs of the whole system.
#include <cmath>
#include <cstdio>
#include <memory>

#include "model.h"
#include "radiative.h"
#include "tablegen.h"

namespace tablegen {

std::string observation_text(uint32_t seed) {
  const auto mp = std::make_unique<Model>(build_model(seed));
  const Model& m = *mp;
  const double thet0 = 35.5, azm0 = 30.0, thet = 12.25, azm = 0.0, u = 3.0, v = 4.0;
  const double wind = std::sqrt(u * u + v * v);
  // Shifts the azimuth difference so that 0 is the specular side, as make_geometry() expects: |30
  // - 0 - 180| = 150.
  const double phi = std::fabs(azm0 - azm - 180.0);
  const Geometry g = make_geometry(thet0, thet, phi, wind, m.glint_a, m.glint_b);
  // A wind of 5 m/s gives h = 0.75, three quarters of the way from the 2 m/s to the 6 m/s tables.
  const double h = (wind - 2.0) / 4.0;  // between the wind steps of the tables
  // Properties are recomputed from the base modes at h, not interpolated between stored winds.
  const ModeProps ps = mode_props(m.base[0][1], h), pb = mode_props(m.base[1][2], h);
  const double tau550 = 0.35, weight = 0.6;
  std::string s = "solar_zenith,solar_azimuth,view_zenith,view_azimuth,wind_u,wind_v,"
                  "r047,r055,r066,r087,r124,r164,r213\n";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f,%.2f,%.2f,%.2f,%.2f,%.2f", thet0, azm0, thet, azm, u, v);
  s += buf;
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    const int b = iwav - 1;
    const double r0 = reflectance_noaerosol(m, g, iwav, wind);
    // Scales the thickness at 0.55 um to this band by the extinction ratio; index 1 is the 0.55 um
    // band.
    const double ts = tau550 * static_cast<double>(ps.ext[b]) / static_cast<double>(ps.ext[1]);
    const double tb = tau550 * static_cast<double>(pb.ext[b]) / static_cast<double>(pb.ext[1]);
    const double rs =
        limit_reflectance(r0 + reflectance_aerosol(g, aerosol_phase(g, ps.g[b], ps.lobe), ts, ps.w[b], ps.g[b]));
    const double rb =
        limit_reflectance(r0 + reflectance_aerosol(g, aerosol_phase(g, pb.g[b], pb.lobe), tb, pb.w[b], pb.g[b]));
    // Each mode's total is limited first, then mixed 0.6 small to 0.4 big.
    std::snprintf(buf, sizeof buf, ",%.5f", weight * rs + (1.0 - weight) * rb);
    s += buf;
  }
  s += '\n';
  return s;
}


}  // namespace tablegen
