// The generator's model: the grids and the aerosol modes as the integer
// decimal counts the files carry, and the parameters of the sea surface.
//
// Every number the files carry is first reduced to an integer count k of its
// field's decimals d (value k / 10^d). The writer prints k in one of the legal
// spellings of a real field; the reference tables store the float that the
// decimal text k / 10^d rounds to, so both sides agree to the last bit
// whatever spelling was chosen.
#pragma once

#include <cstdint>

#include "lut/tables.h"

namespace tablegen {

using ocean::kNbig;
using ocean::kNphi;
using ocean::kNsmall;
using ocean::kNtau;
using ocean::kNth;
using ocean::kNth0;
using ocean::kNwav;
using ocean::kNws;

inline constexpr double kPi = 3.14159265358979323846;

// Grids, as decimal counts of their fields.
inline constexpr int64_t kThet0Tenths[kNth0] = {0, 120, 240, 360, 480, 540, 600, 660, 720, 780, 840};
constexpr int64_t thet_tenths(int ith) { return 60 * (ith - 1); }     // 0, 6, ..., 90 degrees
constexpr int32_t jphi_degrees(int iphi) { return 12 * (iphi - 1); }  // 0, 12, ..., 180 degrees
inline constexpr int64_t kWave4[kNwav] = {4700, 5500, 6600, 8700, 12400, 16400, 21300};
// Optical thickness at 0.55 um of points 1..6 (4 decimals); point 1 is the
// molecular atmosphere alone.
inline constexpr int64_t kTau550[kNtau] = {0, 2000, 5000, 10000, 20000, 30000};
inline constexpr double kWindSpeed[kNws] = {2.0, 6.0, 10.0, 14.0};

inline constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000};

// The float that the decimal k / 10^d rounds to (d <= 4).
float decimal_to_float(int64_t k, int d);
// The count of d decimals nearest to v.
int64_t count_of(double v, int d);

// One aerosol mode before the wind's humidity growth.
struct ModeBase {
  double rg, sigma;   // median radius (um) and ln of the geometric standard deviation
  double alpha, curv;  // ln ext(l) = ln ext550 - alpha x - curv x^2, x = ln(l / 0.55)
  double ext550;       // extinction at 0.55 um (normalised units)
  double g550, gslope;  // asymmetry factor g550 + gslope x
  double w550, wslope;  // single-scattering albedo w550 + wslope x
  double lobe;          // weight of the backward Henyey-Greenstein lobe
  double ccn;           // CCN per particle
  double growth_alpha;  // decrease of alpha per wind step (humidity growth)
};

inline constexpr double kFoamAlbedo[kNwav] = {0.22, 0.22, 0.22, 0.20, 0.15, 0.10, 0.05};
inline constexpr double kBackLobeG = 0.5;

// One mode at one wind speed, as its blocks carry it: decimal counts (4
// decimals) and the decoded values the radiative model uses.
struct ModeProps {
  int64_t rg, sigma, reff, ccn;
  int64_t moments[4];
  int64_t ext[kNwav], scat[kNwav], omega[kNwav], assym[kNwav], backsc[kNwav];
  int64_t tau[kNwav][kNtau];  // [iwav-1][itau-1]; point 1 is 0
  double w[kNwav], g[kNwav], lobe;
  double tauv[kNwav][kNtau];
};

// Henyey-Greenstein phase function of asymmetry factor g.
double hg(double g, double cos_theta);
// Forward lobe of the two-term phase function whose asymmetry factor is g.
double forward_g(double g, double lobe);

// Wavelength of band iwav (1..7), um.
double wavelength(int iwav);
// Molecular optical thickness of the standard atmosphere at l um.
double rayleigh_tau(double l);
// Foam coverage of the sea surface at wind speed W (m/s).
double foam_cover(double w);

struct Model {
  ModeBase base[2][5];
  ModeProps props[2][kNws][5];  // [family][iws-1][icase-1]; family 0 small, 1 big
  double glint_a, glint_b;      // slope variance a + b W
  double water[kNwav];
};

constexpr int mode_count(int family) { return family == 0 ? kNsmall : kNbig; }

// Mode m after h wind steps of humidity growth (h = iws - 1 at the tables'
// wind speeds; fractional in between).
ModeProps mode_props(const ModeBase& m, double h);

// The model of `seed`: the modes, the glint slopes and the water-leaving
// reflectance jittered reproducibly.
Model build_model(uint32_t seed);

}  // namespace tablegen
