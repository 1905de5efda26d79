// The generator's radiative model (double precision; see make_tables.cpp for
// its physics): reflectances of the molecular atmosphere, the rough sea and
// the aerosol layer at the tables' geometries, and the flux terms, quantised
// to the counts of their fields.
#pragma once

#include <cstdint>

#include "model.h"

namespace tablegen {

// Cosine of a zenith angle corrected for the curvature of the atmosphere
// (Kasten and Young): finite at 90 degrees, where the air mass is about 38.
double mu_eff(double zenith_deg);

// Soft upper limit of a reflectance near 1: R / (1 + R^4)^(1/4), strictly
// increasing; it only bites in the sun glint and at grazing angles.
double limit_reflectance(double r);

// One sun-view geometry, with everything the reflectances need.
struct Geometry {
  double mu0;        // cosine of the solar zenith
  double air;        // 1/mu_eff(view) + 1/mu_eff(sun)
  double ss_factor;  // 1 / (4 (mu_eff(view) + mu_eff(sun)))
  double cos_scatt;  // cosine of the scattering angle
  double rayleigh_phase;
  double glint;  // sun glint of the rough sea before attenuation
};

// Zeniths and relative azimuth in degrees (0 on the specular side), wind in
// m/s, glint slope variance glint_a + glint_b W.
Geometry make_geometry(double thet0, double thet, double phi, double wind, double glint_a, double glint_b);

// Every geometry of the tables' grids at one wind speed.
struct Geometries {
  Geometry at[kNth0][kNth][kNphi];
};

void make_geometries(const Model& m, double wind, Geometries& geo);

// Reflectance of the molecular atmosphere over the rough sea, band iwav.
double reflectance_noaerosol(const Model& m, const Geometry& g, int iwav, double wind);

// Two-term Henyey-Greenstein phase function of asymmetry factor asym.
double aerosol_phase(const Geometry& g, double asym, double lobe);

// Aerosol path reflectance: single scattering by a layer of thickness tau
// with the phase function above, plus the higher orders w x^2 / (1 + x)^2
// with x = 0.75 (1 - g) tau.
double reflectance_aerosol(const Geometry& g, double phase, double tau, double w, double asym);

// Tabulated values of one band for the five aerosol points of one mode (or
// for the molecular atmosphere alone when props is null), index
// [itau-1][ith0-1][ith-1][iphi-1]; point 1 is the molecular atmosphere. Each
// value is reflectance * cos(solar zenith) / pi, 3 decimals. In band 4
// (0.87 um), which the retrieval inverts for the optical thickness, each
// point exceeds the one before by at least one count.
struct BandValues {
  int32_t v[kNtau][kNth0][kNth][kNphi];
};

void band_values(const Model& m, const Geometries& geo, double wind, const ModeProps* props, int iwav,
                 BandValues& out);

// Flux terms of one band at the eleven solar zeniths (3 decimals): the
// reflected term (the albedo of atmosphere and sea), the transmitted term,
// and four further terms the reader discards (direct transmission, diffuse
// transmission, spherical albedo of the atmosphere, albedo of the sea).
struct Fluxes {
  int64_t r[kNth0], t[kNth0], extra[4][kNth0];
};

// Of the molecular atmosphere alone.
Fluxes fluxes_noaerosol(int iwav, double wind);
// Of mode p at optical-thickness point itau.
Fluxes fluxes_mode(const ModeProps& p, int iwav, int itau, double wind);

// Molecular optical thickness of band iwav, 4 decimals.
int64_t rayleigh_tau_count(int iwav);

}  // namespace tablegen
