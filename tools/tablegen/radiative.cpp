/*
 * Computes the reflectances and flux terms that fill the blocks. make_geometry() gathers
 * everything that depends on angles and wind but not on the band, so band_values() can reuse it
 * for each mode and band. There the molecular, glint, foam and water terms form a base, the
 * aerosol term is added per thickness, and the sum is limited and rounded to a count. The flux
 * terms take a separate path with their own simpler formulas.
 */
#include "radiative.h"

#include <algorithm>
#include <cmath>

namespace tablegen {

// The added term keeps the result above zero at the horizon: at 90 degrees it is about 0.026, so
// the divisions by it stay finite. The angle must stay below 96.07995.
double mu_eff(double zenith_deg) {
  return std::cos(zenith_deg * kPi / 180.0) + 0.50572 * std::pow(96.07995 - zenith_deg, -1.6364);
}

double limit_reflectance(double r) { return r / std::sqrt(std::sqrt(1.0 + r * r * r * r)); }

Geometry make_geometry(double thet0, double thet, double phi, double wind, double glint_a, double glint_b) {
  const double d = kPi / 180.0;
  const double mu0 = std::cos(thet0 * d), mu = std::cos(thet * d);
  const double s0 = std::sin(thet0 * d), s = std::sin(thet * d);
  const double mu0e = mu_eff(thet0), mue = mu_eff(thet);
  Geometry g{};
  g.mu0 = mu0;
  g.air = 1.0 / mue + 1.0 / mu0e;
  g.ss_factor = 1.0 / (4.0 * (mue + mu0e));
  // Relative azimuth 0 is the specular side: the glint angle is
  // acos(mu mu0 + s s0 cos phi) and the scattering angle acos(s s0 cos phi - mu mu0).
  g.cos_scatt = s * s0 * std::cos(phi * d) - mu * mu0;
  g.rayleigh_phase = 0.75 * (1.0 + g.cos_scatt * g.cos_scatt);
  // Cox-Munk glint: facet normal halfway between sun and view directions.
  const double sun_dot_view = -g.cos_scatt;
  // Half-angle formula; the max() keeps a rounding error from making the root's argument negative.
  const double cos_inc = std::sqrt(std::max(0.0, 0.5 * (1.0 + sun_dot_view)));
  // Equal zeniths at phi = 0 give cos_beta = 1 and the glint peak: for 30 and 30 degrees it is
  // 1.732 / sqrt(3). The floor prevents a division by zero when sun and view directions are
  // opposite.
  const double cos_beta = (mu0 + mu) / std::sqrt(std::max(2.0 + 2.0 * sun_dot_view, 1e-12));
  const double cb2 = cos_beta * cos_beta;
  const double tan2 = (1.0 - cb2) / cb2;
  const double s2 = glint_a + glint_b * wind;
  const double fresnel = 0.0207 + (1.0 - 0.0207) * std::pow(1.0 - cos_inc, 5.0);
  g.glint = fresnel * std::exp(-tan2 / s2) / (4.0 * mue * mu0e * cb2 * cb2 * s2);
  return g;
}

void make_geometries(const Model& m, double wind, Geometries& geo) {
  for (int i0 = 0; i0 < kNth0; ++i0)
    for (int it = 0; it < kNth; ++it)
      for (int ip = 0; ip < kNphi; ++ip)
        geo.at[i0][it][ip] = make_geometry(static_cast<double>(kThet0Tenths[i0]) / 10.0,
                                           static_cast<double>(thet_tenths(it + 1)) / 10.0,
                                           static_cast<double>(jphi_degrees(ip + 1)), wind, m.glint_a, m.glint_b);
}

double reflectance_noaerosol(const Model& m, const Geometry& g, int iwav, double wind) {
  const double tr = rayleigh_tau(wavelength(iwav));
  const double ray = g.rayleigh_phase * g.ss_factor * (1.0 - std::exp(-tr * g.air));
  // Foam and water light are dimmed over half the air path, the glint over all of it.
  const double half_path = std::exp(-0.5 * tr * g.air);
  return ray + g.glint * std::exp(-tr * g.air) + (kFoamAlbedo[iwav - 1] * foam_cover(wind) + m.water[iwav - 1]) * half_path;
}

double aerosol_phase(const Geometry& g, double asym, double lobe) {
  return (1.0 - lobe) * hg(forward_g(asym, lobe), g.cos_scatt) + lobe * hg(-kBackLobeG, g.cos_scatt);
}

double reflectance_aerosol(const Geometry& g, double phase, double tau, double w, double asym) {
  const double single = w * phase * g.ss_factor * (1.0 - std::exp(-tau * g.air));
  // Stands for multiple scattering: zero at tau = 0, rising with tau but staying below w.
  const double x = 0.75 * (1.0 - asym) * tau;
  return single + w * x * x / ((1.0 + x) * (1.0 + x));
}

namespace {

// Tabulated value: reflectance * cos(solar zenith) / pi, 3 decimals.
int32_t tabulated(double reflectance, double mu0) {
  return static_cast<int32_t>(std::llround(limit_reflectance(reflectance) * mu0 / kPi * 1000.0));
}

}  // namespace

void band_values(const Model& m, const Geometries& geo, double wind, const ModeProps* props, int iwav,
                 BandValues& out) {
  const int b = iwav - 1;
  for (int i0 = 0; i0 < kNth0; ++i0)
    for (int it = 0; it < kNth; ++it)
      for (int ip = 0; ip < kNphi; ++ip) {
        const Geometry& g = geo.at[i0][it][ip];
        const double r0 = reflectance_noaerosol(m, g, iwav, wind);
        int32_t prev = tabulated(r0, g.mu0);
        out.v[0][i0][it][ip] = prev;
        // Slots 1 and up keep whatever the buffer held before, so a caller passing null may read
        // slot 0 only.
        if (!props) continue;
        const double phase = aerosol_phase(g, props->g[b], props->lobe);
        for (int t = 1; t < kNtau; ++t) {
          int32_t k = tabulated(r0 + reflectance_aerosol(g, phase, props->tauv[b][t], props->w[b], props->g[b]), g.mu0);
          // Band 4 must rise strictly with thickness even where rounding or the limit flattens it:
          // after 318, a computed 317 or 318 becomes 319, and the next point is compared with 319.
          if (iwav == 4 && k <= prev) k = prev + 1;
          out.v[t][i0][it][ip] = prev = k;
        }
      }
}

namespace {

Fluxes fluxes(int iwav, double wind, double tau, double w, double beta) {
  Fluxes f{};
  const double tr = rayleigh_tau(wavelength(iwav));
  const double sph_up = (0.5 * tr + w * beta * tau) / 0.6;
  const double r_sph = sph_up / (1.0 + sph_up);
  for (int i = 0; i < kNth0; ++i) {
    const double z = static_cast<double>(kThet0Tenths[i]) / 10.0;
    const double mu0 = std::cos(z * kPi / 180.0), mu0e = mu_eff(z);
    // The share scattered upward grows as the sun sinks, capped at one half.
    const double up = std::min(beta * (1.5 - 0.5 * mu0), 0.5);
    const double s = (0.5 * tr + w * up * tau) / mu0e;
    const double r_atm = s / (1.0 + s);
    const double t_atm = (1.0 - r_atm) * std::exp(-(1.0 - w) * tau / mu0e);
    const double sea = 0.02 + 0.12 * std::pow(1.0 - mu0, 5.0) / (1.0 + 0.05 * wind) + kFoamAlbedo[iwav - 1] * foam_cover(wind);
    const double t_up = std::exp(-1.66 * (0.5 * tr + tau * (1.0 - w * (1.0 - beta))));
    // Sums the endless series of bounces between sea and atmosphere.
    const double coupling = 1.0 / (1.0 - sea * r_sph);
    const double direct = std::exp(-(tr + tau) / mu0e);
    f.r[i] = count_of(r_atm + t_atm * sea * t_up * coupling, 3);
    f.t[i] = count_of(t_atm * coupling, 3);
    f.extra[0][i] = count_of(direct, 3);
    // Diffuse light is the total less the direct beam, held at zero where the two approximations
    // cross.
    f.extra[1][i] = count_of(std::max(0.0, t_atm - direct), 3);
    f.extra[2][i] = count_of(r_sph, 3);
    f.extra[3][i] = count_of(sea, 3);
  }
  return f;
}

}  // namespace

// With tau = 0 the last two arguments have no effect on the result.
Fluxes fluxes_noaerosol(int iwav, double wind) { return fluxes(iwav, wind, 0.0, 1.0, 0.5); }

Fluxes fluxes_mode(const ModeProps& p, int iwav, int itau, double wind) {
  const int b = iwav - 1;
  // itau counts from 1, and backsc is turned back from its count into a fraction.
  return fluxes(iwav, wind, p.tauv[b][itau - 1], p.w[b], static_cast<double>(p.backsc[b]) / 1e4);
}

int64_t rayleigh_tau_count(int iwav) { return count_of(rayleigh_tau(wavelength(iwav)), 4); }

}  // namespace tablegen
