// Table generator: the radiative model (see make_tables.cpp for its physics),
// the integer decimal counts it is quantised to, the fixed-column writer and
// the tables a reader loads from the written files.
//
// Every number the files carry is first reduced to an integer count k of its
// field's decimals d (value k / 10^d). The writer prints k in one of the legal
// spellings of a real field; model_tables() stores the float that the decimal
// text k / 10^d rounds to, so both sides agree to the last bit whatever
// spelling was chosen.
#include "tablegen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tablegen {

FormatOptions all_forms() {
  FormatOptions f;
  f.implied_decimals = f.exponents = f.inner_blanks = f.crlf = f.noisy_skipped = f.extra_lines = f.decoys = true;
  return f;
}

namespace {

using ocean::kNbig;
using ocean::kNphi;
using ocean::kNsmall;
using ocean::kNtau;
using ocean::kNth;
using ocean::kNth0;
using ocean::kNwav;
using ocean::kNws;

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Grids, as decimal counts of their fields.

constexpr int64_t kThet0Tenths[kNth0] = {0, 120, 240, 360, 480, 540, 600, 660, 720, 780, 840};
constexpr int64_t thet_tenths(int ith) { return 60 * (ith - 1); }  // 0, 6, ..., 90 degrees
constexpr int32_t jphi_degrees(int iphi) { return 12 * (iphi - 1); }  // 0, 12, ..., 180 degrees
constexpr int64_t kWave4[kNwav] = {4700, 5500, 6600, 8700, 12400, 16400, 21300};
// Optical thickness at 0.55 um of points 1..6 (4 decimals); point 1 is the
// molecular atmosphere alone.
constexpr int64_t kTau550[kNtau] = {0, 2000, 5000, 10000, 20000, 30000};
constexpr double kWindSpeed[kNws] = {2.0, 6.0, 10.0, 14.0};

constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000};

// The float that the decimal k / 10^d rounds to. For k < 2^24 both k and 10^d
// (d <= 4) are exact floats and IEEE division rounds their quotient
// correctly; beyond that the decimal text goes through from_chars.
float decimal_to_float(int64_t k, int d) {
  if (k >= 0 && k < (int64_t{1} << 24)) return static_cast<float>(k) / static_cast<float>(kPow10[d]);
  char buf[40];
  int64_t ip = k / kPow10[d], fp = k % kPow10[d];
  int n = std::snprintf(buf, sizeof buf, "%lld.%0*lld", static_cast<long long>(ip), d, static_cast<long long>(fp));
  float v = 0.0f;
  std::from_chars(buf, buf + n, v);
  return v;
}

int64_t count_of(double v, int d) { return std::llround(v * static_cast<double>(kPow10[d])); }

// ---------------------------------------------------------------------------
// Reproducible pseudo-random numbers (splitmix64).

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }  // [-1, 1)
};

// ---------------------------------------------------------------------------
// The aerosol modes and the sea surface.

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

constexpr ModeBase kSmallModes[kNsmall] = {
    {0.070, 0.40, 2.25, 0.25, 0.30, 0.66, -0.040, 0.985, -0.010, 0.03, 0.30, 0.02},
    {0.060, 0.60, 1.97, 0.22, 0.45, 0.69, -0.040, 0.965, -0.020, 0.04, 0.45, 0.02},
    {0.080, 0.60, 1.72, 0.18, 0.70, 0.72, -0.035, 0.990, -0.008, 0.04, 0.60, 0.02},
    {0.100, 0.60, 1.50, 0.15, 1.00, 0.75, -0.030, 0.975, -0.015, 0.05, 0.75, 0.02},
};
constexpr ModeBase kBigModes[kNbig] = {
    {0.40, 0.60, 0.45, 0.05, 2.0, 0.77, -0.010, 0.990, 0.000, 0.06, 1.0, 0.02},
    {0.60, 0.60, 0.28, 0.04, 3.2, 0.74, -0.015, 0.985, 0.002, 0.07, 1.0, 0.02},
    {0.80, 0.60, 0.10, 0.02, 4.4, 0.78, -0.008, 0.995, -0.001, 0.08, 1.0, 0.02},
    {0.60, 0.60, 0.36, 0.06, 3.0, 0.71, 0.010, 0.930, 0.020, 0.09, 1.0, 0.02},
    {0.50, 0.80, 0.18, 0.03, 4.8, 0.76, -0.012, 0.960, 0.010, 0.10, 1.0, 0.02},
};
constexpr double kWaterLeaving[kNwav] = {0.012, 0.006, 0.002, 0.0, 0.0, 0.0, 0.0};
constexpr double kFoamAlbedo[kNwav] = {0.22, 0.22, 0.22, 0.20, 0.15, 0.10, 0.05};
constexpr double kBackLobeG = 0.5;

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

// Backward-hemisphere fraction of a Henyey-Greenstein phase function, g > 0:
// (1 - g^2) / (2g) * (1 / sqrt(1 + g^2) - 1 / (1 + g)).
double hg_backward(double g) { return (1.0 - g * g) / (2.0 * g) * (1.0 / std::sqrt(1.0 + g * g) - 1.0 / (1.0 + g)); }

double hg(double g, double cos_theta) {
  const double q = 1.0 + g * g - 2.0 * g * cos_theta;
  return (1.0 - g * g) / (q * std::sqrt(q));
}

// Forward lobe of the two-term phase function whose asymmetry factor is g.
double forward_g(double g, double lobe) { return (g + lobe * kBackLobeG) / (1.0 - lobe); }

double wavelength(int iwav) { return static_cast<double>(kWave4[iwav - 1]) / 1e4; }

// Molecular optical thickness of the standard atmosphere.
double rayleigh_tau(double l) {
  const double l2 = 1.0 / (l * l);
  return 0.008569 * l2 * l2 * (1.0 + 0.0113 * l2 + 0.00013 * l2 * l2);
}

// Foam coverage of the sea surface at wind speed W (m/s).
double foam_cover(double w) { return 2.95e-6 * std::pow(w, 3.52); }

struct Model {
  ModeBase base[2][5];
  ModeProps props[2][kNws][5];  // [family][iws-1][icase-1]; family 0 small, 1 big
  double glint_a, glint_b;      // slope variance a + b W
  double water[kNwav];
};

constexpr int mode_count(int family) { return family == 0 ? kNsmall : kNbig; }

ModeProps mode_props(const ModeBase& m, double h) {
  ModeProps p{};
  const double rg = m.rg * (1.0 + 0.02 * h);
  const double alpha = m.alpha - m.growth_alpha * h;
  const double ext550 = m.ext550 * (1.0 + 0.03 * h);
  p.rg = count_of(m.rg, 4);
  p.sigma = count_of(m.sigma, 4);
  p.reff = count_of(rg * std::exp(2.5 * m.sigma * m.sigma), 4);
  p.ccn = count_of(m.ccn * (1.0 + 0.03 * h), 4);
  // Moments <r^k> of the log-normal number distribution, um^k per 1000 particles.
  for (int k = 1; k <= 4; ++k)
    p.moments[k - 1] = count_of(1000.0 * std::pow(rg, k) * std::exp(0.5 * k * k * m.sigma * m.sigma), 4);
  p.lobe = m.lobe;
  for (int b = 1; b <= kNwav; ++b) {
    const double x = std::log(wavelength(b) / 0.55);
    p.ext[b - 1] = count_of(ext550 * std::exp(-alpha * x - m.curv * x * x), 4);
    p.omega[b - 1] = count_of(std::clamp(m.w550 + 0.002 * h + m.wslope * x, 0.90, 0.999), 4);
    p.assym[b - 1] = count_of(std::clamp(m.g550 + 0.004 * h + m.gslope * x, 0.60, 0.80), 4);
    p.w[b - 1] = static_cast<double>(p.omega[b - 1]) / 1e4;
    p.g[b - 1] = static_cast<double>(p.assym[b - 1]) / 1e4;
    const double gf = forward_g(p.g[b - 1], m.lobe);
    p.backsc[b - 1] = count_of((1.0 - m.lobe) * hg_backward(gf) + m.lobe * (1.0 - hg_backward(kBackLobeG)), 4);
    p.scat[b - 1] = count_of(static_cast<double>(p.ext[b - 1]) * p.w[b - 1] / 1e4, 4);
  }
  // Optical thickness of band b: tau550 * ext(b) / ext(0.55), rounded half up.
  for (int b = 0; b < kNwav; ++b)
    for (int t = 0; t < kNtau; ++t) {
      p.tau[b][t] = (2 * kTau550[t] * p.ext[b] + p.ext[1]) / (2 * p.ext[1]);
      p.tauv[b][t] = static_cast<double>(p.tau[b][t]) / 1e4;
    }
  return p;
}

Model build_model(uint32_t seed) {
  Model m{};
  Rng r(0x5eed0000ull ^ (static_cast<uint64_t>(seed) * 0x2545F4914F6CDD1Dull));
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < mode_count(f); ++c) {
      ModeBase b = f == 0 ? kSmallModes[c] : kBigModes[c];
      b.rg *= 1.0 + 0.06 * r.symmetric();
      b.sigma += 0.03 * r.symmetric();
      b.alpha += 0.08 * r.symmetric();
      b.curv += 0.03 * r.symmetric();
      b.ext550 *= 1.0 + 0.05 * r.symmetric();
      b.g550 += 0.01 * r.symmetric();
      b.w550 = std::min(b.w550 + 0.004 * r.symmetric(), 0.995);
      b.lobe += 0.01 * r.symmetric();
      if (f == 0) b.ccn += 0.05 * r.symmetric();
      m.base[f][c] = b;
      for (int iws = 1; iws <= kNws; ++iws) m.props[f][iws - 1][c] = mode_props(b, iws - 1);
    }
  m.glint_a = 0.003 * (1.0 + 0.05 * r.symmetric());
  m.glint_b = 0.00512 * (1.0 + 0.05 * r.symmetric());
  for (int b = 0; b < kNwav; ++b) m.water[b] = kWaterLeaving[b] * (1.0 + 0.2 * r.symmetric());
  return m;
}

// ---------------------------------------------------------------------------
// Radiative model.

// Cosine of a zenith angle corrected for the curvature of the atmosphere
// (Kasten and Young): finite at 90 degrees, where the air mass is about 38.
double mu_eff(double zenith_deg) {
  return std::cos(zenith_deg * kPi / 180.0) + 0.50572 * std::pow(96.07995 - zenith_deg, -1.6364);
}

// Soft upper limit of a reflectance near 1: R / (1 + R^4)^(1/4), strictly
// increasing; it only bites in the sun glint and at grazing angles.
double limit_reflectance(double r) { return r / std::sqrt(std::sqrt(1.0 + r * r * r * r)); }

// One sun-view geometry, with everything the reflectances need.
struct Geometry {
  double mu0;        // cosine of the solar zenith
  double air;        // 1/mu_eff(view) + 1/mu_eff(sun)
  double ss_factor;  // 1 / (4 (mu_eff(view) + mu_eff(sun)))
  double cos_scatt;  // cosine of the scattering angle
  double rayleigh_phase;
  double glint;  // sun glint of the rough sea before attenuation
};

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
  const double cos_inc = std::sqrt(std::max(0.0, 0.5 * (1.0 + sun_dot_view)));
  const double cos_beta = (mu0 + mu) / std::sqrt(std::max(2.0 + 2.0 * sun_dot_view, 1e-12));
  const double cb2 = cos_beta * cos_beta;
  const double tan2 = (1.0 - cb2) / cb2;
  const double s2 = glint_a + glint_b * wind;
  const double fresnel = 0.0207 + (1.0 - 0.0207) * std::pow(1.0 - cos_inc, 5.0);
  g.glint = fresnel * std::exp(-tan2 / s2) / (4.0 * mue * mu0e * cb2 * cb2 * s2);
  return g;
}

struct Geometries {
  Geometry at[kNth0][kNth][kNphi];
};

void make_geometries(const Model& m, double wind, Geometries& geo) {
  for (int i0 = 0; i0 < kNth0; ++i0)
    for (int it = 0; it < kNth; ++it)
      for (int ip = 0; ip < kNphi; ++ip)
        geo.at[i0][it][ip] = make_geometry(static_cast<double>(kThet0Tenths[i0]) / 10.0,
                                           static_cast<double>(thet_tenths(it + 1)) / 10.0,
                                           static_cast<double>(jphi_degrees(ip + 1)), wind, m.glint_a, m.glint_b);
}

// Reflectance of the molecular atmosphere over the rough sea, band iwav.
double reflectance_noaerosol(const Model& m, const Geometry& g, int iwav, double wind) {
  const double tr = rayleigh_tau(wavelength(iwav));
  const double ray = g.rayleigh_phase * g.ss_factor * (1.0 - std::exp(-tr * g.air));
  const double half_path = std::exp(-0.5 * tr * g.air);
  return ray + g.glint * std::exp(-tr * g.air) + (kFoamAlbedo[iwav - 1] * foam_cover(wind) + m.water[iwav - 1]) * half_path;
}

// Two-term Henyey-Greenstein phase function of asymmetry factor asym.
double aerosol_phase(const Geometry& g, double asym, double lobe) {
  return (1.0 - lobe) * hg(forward_g(asym, lobe), g.cos_scatt) + lobe * hg(-kBackLobeG, g.cos_scatt);
}

// Aerosol path reflectance: single scattering by a layer of thickness tau
// with the phase function above, plus the higher orders w x^2 / (1 + x)^2
// with x = 0.75 (1 - g) tau.
double reflectance_aerosol(const Geometry& g, double phase, double tau, double w, double asym) {
  const double single = w * phase * g.ss_factor * (1.0 - std::exp(-tau * g.air));
  const double x = 0.75 * (1.0 - asym) * tau;
  return single + w * x * x / ((1.0 + x) * (1.0 + x));
}

// Tabulated value: reflectance * cos(solar zenith) / pi, 3 decimals.
int32_t tabulated(double reflectance, double mu0) {
  return static_cast<int32_t>(std::llround(limit_reflectance(reflectance) * mu0 / kPi * 1000.0));
}

// Tabulated values of one band for the five aerosol points of one mode (or
// for the molecular atmosphere alone when props is null), index
// [itau-1][ith0-1][ith-1][iphi-1]; point 1 is the molecular atmosphere. In
// band 4 (0.87 um), which the retrieval inverts for the optical thickness,
// each point exceeds the one before by at least one count.
struct BandValues {
  int32_t v[kNtau][kNth0][kNth][kNphi];
};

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
        if (!props) continue;
        const double phase = aerosol_phase(g, props->g[b], props->lobe);
        for (int t = 1; t < kNtau; ++t) {
          int32_t k = tabulated(r0 + reflectance_aerosol(g, phase, props->tauv[b][t], props->w[b], props->g[b]), g.mu0);
          if (iwav == 4 && k <= prev) k = prev + 1;
          out.v[t][i0][it][ip] = prev = k;
        }
      }
}

// Flux terms of one band at the eleven solar zeniths (3 decimals): the
// reflected term (the albedo of atmosphere and sea), the transmitted term,
// and four further terms the reader discards (direct transmission, diffuse
// transmission, spherical albedo of the atmosphere, albedo of the sea).
struct Fluxes {
  int64_t r[kNth0], t[kNth0], extra[4][kNth0];
};

Fluxes fluxes(int iwav, double wind, double tau, double w, double beta) {
  Fluxes f{};
  const double tr = rayleigh_tau(wavelength(iwav));
  const double sph_up = (0.5 * tr + w * beta * tau) / 0.6;
  const double r_sph = sph_up / (1.0 + sph_up);
  for (int i = 0; i < kNth0; ++i) {
    const double z = static_cast<double>(kThet0Tenths[i]) / 10.0;
    const double mu0 = std::cos(z * kPi / 180.0), mu0e = mu_eff(z);
    const double up = std::min(beta * (1.5 - 0.5 * mu0), 0.5);
    const double s = (0.5 * tr + w * up * tau) / mu0e;
    const double r_atm = s / (1.0 + s);
    const double t_atm = (1.0 - r_atm) * std::exp(-(1.0 - w) * tau / mu0e);
    const double sea = 0.02 + 0.12 * std::pow(1.0 - mu0, 5.0) / (1.0 + 0.05 * wind) + kFoamAlbedo[iwav - 1] * foam_cover(wind);
    const double t_up = std::exp(-1.66 * (0.5 * tr + tau * (1.0 - w * (1.0 - beta))));
    const double coupling = 1.0 / (1.0 - sea * r_sph);
    const double direct = std::exp(-(tr + tau) / mu0e);
    f.r[i] = count_of(r_atm + t_atm * sea * t_up * coupling, 3);
    f.t[i] = count_of(t_atm * coupling, 3);
    f.extra[0][i] = count_of(direct, 3);
    f.extra[1][i] = count_of(std::max(0.0, t_atm - direct), 3);
    f.extra[2][i] = count_of(r_sph, 3);
    f.extra[3][i] = count_of(sea, 3);
  }
  return f;
}

Fluxes fluxes_noaerosol(int iwav, double wind) { return fluxes(iwav, wind, 0.0, 1.0, 0.5); }

Fluxes fluxes_mode(const ModeProps& p, int iwav, int itau, double wind) {
  const int b = iwav - 1;
  return fluxes(iwav, wind, p.tauv[b][itau - 1], p.w[b], static_cast<double>(p.backsc[b]) / 1e4);
}

int64_t rayleigh_tau_count(int iwav) { return count_of(rayleigh_tau(wavelength(iwav)), 4); }

// ---------------------------------------------------------------------------
// Field spellings.

void append_digits(std::string& s, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

std::string plain_real(int64_t k, int d) {
  std::string s;
  append_digits(s, static_cast<uint64_t>(k / kPow10[d]));
  s += '.';
  std::string frac;
  append_digits(frac, static_cast<uint64_t>(k % kPow10[d]));
  s.append(static_cast<size_t>(d) - frac.size(), '0');
  s += frac;
  return s;
}

// Writes one file: lines are assembled in a column buffer and appended to
// the output with the chosen line end.
class FileText {
 public:
  FileText(const FormatOptions& f, uint64_t seed, std::string& out) : f_(f), rng_(seed), out_(out) {}

  // A skipped line: a label in the plain form, anything at all when noisy.
  void skipped(const char* label);
  // A line whose fields are read: begin, fields, end. The label (plain form
  // only) goes to column label_col and must lie outside every field of the
  // line; a field overwrites whatever stands in its columns.
  void begin(const char* label = nullptr, int label_col = 1, const char* label2 = nullptr, int label2_col = 0);
  void real(int first, int last, int64_t k, int d);
  void integer(int first, int last, int32_t v);
  void end();
  void raw_line(const std::string& s) {
    out_ += s;
    eol();
  }
  void raw_text(const std::string& s) { out_ += s; }
  int lines() const { return lines_; }

 private:
  static constexpr int kCols = 160;
  void eol() {
    if (f_.crlf) out_ += '\r';
    out_ += '\n';
    ++lines_;
  }
  void put(int col, const std::string& s) {
    for (size_t i = 0; i < s.size() && col + static_cast<int>(i) <= kCols; ++i) line_[col - 1 + i] = s[i];
    len_ = std::max(len_, std::min(kCols, col - 1 + static_cast<int>(s.size())));
  }
  void stamp(int first, int last, const std::string& s);
  std::string spell_real(int64_t k, int d, int width);
  std::string spell_int(int32_t v, int width);
  std::string noise_line();

  const FormatOptions& f_;
  Rng rng_;
  std::string& out_;
  char line_[kCols];
  int len_ = 0;
  int lines_ = 0;
};

constexpr char kNoiseChars[] = "0123456789.+-EeDd ABCXYZabcxyz=:#*/()%,;_";

void FileText::skipped(const char* label) {
  if (!f_.noisy_skipped) {
    out_ += label;
    eol();
    return;
  }
  out_ += noise_line();
  eol();
}

std::string FileText::noise_line() {
  std::string s;
  switch (rng_.below(10)) {
    case 0:
      break;  // empty line
    case 1:
      s = "     ";
      break;
    case 2:  // an azimuth record whose azimuth is not an integer
      s = "90.0    0.123     0.456     0.789     1.234E-02 1.5-3     99999.999 12345";
      break;
    case 3:
      s = " MODE 3  BAND 0.8700 UM  TAU(0.55) =  0.5000  WIND 6 M/S  2.13  1.24D+00  -7";
      break;
    case 4:  // a long line of field-like characters
      for (int i = 0; i < 300; ++i) s += kNoiseChars[rng_.below(sizeof kNoiseChars - 1)];
      break;
    case 5:  // tabs and a carriage return inside the line
      s = "\tTAB\t12.5\t0.4700\r 1.234 NOT A LINE END";
      break;
    case 6:
      s = " EFFECTIVE RADIUS 0.1046 \xc2\xb5m  MOMENTS 1.0E+3 2.5e-2";
      break;
    case 7:  // looks like a solar-zenith grid line
      s = "  THET0:    0.0       12.0      24.0      36.0      48.0      54.0      60.0";
      break;
    default:
      for (int i = 0, n = 20 + rng_.below(70); i < n; ++i) s += kNoiseChars[rng_.below(sizeof kNoiseChars - 1)];
      break;
  }
  return s;
}

void FileText::begin(const char* label, int label_col, const char* label2, int label2_col) {
  std::memset(line_, ' ', sizeof line_);
  len_ = 0;
  if (f_.noisy_skipped) {
    // Text and digits everywhere; the fields overwrite their own columns.
    len_ = 76 + rng_.below(30);
    for (int i = 0; i < len_; ++i) line_[i] = kNoiseChars[rng_.below(sizeof kNoiseChars - 1)];
    return;
  }
  if (label) put(label_col, label);
  if (label2) put(label2_col, label2);
}

void FileText::end() {
  int n = len_;
  while (n > 0 && line_[n - 1] == ' ') --n;
  out_.append(line_, static_cast<size_t>(n));
  eol();
}

void FileText::stamp(int first, int last, const std::string& s) {
  const int width = last - first + 1;
  if (static_cast<int>(s.size()) > width) throw std::logic_error("table value does not fit its field: " + s);
  std::memset(line_ + first - 1, ' ', static_cast<size_t>(width));
  std::string text = s;
  int room = width - static_cast<int>(text.size());
  int lead = room;  // right-aligned
  if (f_.inner_blanks && room > 0) {
    // Blanks between the characters, the rest split between both ends.
    if (text.size() >= 2) {
      for (int n = 1 + rng_.below(std::min(room, 3)); n > 0; --n, --room)
        text.insert(static_cast<size_t>(1 + rng_.below(static_cast<int>(text.size()) - 1)), 1, ' ');
    }
    lead = rng_.below(room + 1);
  }
  std::memcpy(line_ + first - 1 + lead, text.data(), text.size());
  len_ = std::max(len_, last);
}

void FileText::real(int first, int last, int64_t k, int d) { stamp(first, last, spell_real(k, d, last - first + 1)); }

void FileText::integer(int first, int last, int32_t v) { stamp(first, last, spell_int(v, last - first + 1)); }

std::string exponent_text(Rng& r, int e, bool letter) {
  static constexpr char kLetters[] = "EeDd";
  std::string s;
  if (letter) s += kLetters[r.below(4)];
  if (e < 0)
    s += '-';
  else if (!letter || r.below(2))
    s += '+';  // the sign form needs its sign
  const int a = e < 0 ? -e : e;
  if (a < 10 && r.below(3) == 0) s += '0';
  append_digits(s, static_cast<uint64_t>(a));
  return s;
}

std::string FileText::spell_real(int64_t k, int d, int width) {
  std::string plain = plain_real(k, d);
  const bool implied = f_.implied_decimals, expo = f_.exponents;
  if (!implied && !expo) {
    // With blanks wanted and no room, drop zeros that the value does not need.
    if (f_.inner_blanks && static_cast<int>(plain.size()) == width && k != 0) {
      while (plain.back() == '0') plain.pop_back();
      if (plain[0] == '0') plain.erase(0, 1);
      if (plain == ".") plain = "0.";
    }
    if (f_.inner_blanks && k == 0 && rng_.below(4) == 0) return std::string();
    return plain;
  }
  std::string digits;
  append_digits(digits, static_cast<uint64_t>(k));
  // value = sig * 10^(z - d), sig without trailing zeros.
  std::string sig = digits;
  int z = 0;
  while (sig.size() > 1 && sig.back() == '0') sig.pop_back(), ++z;
  const int e_sci = static_cast<int>(sig.size()) - 1 + z - d;  // for the form s.sss
  // Spellings: 0 plain; 1-3 implied decimals and short forms; 4-9 exponent forms.
  int forms[10], n = 0;
  forms[n++] = 0;
  for (int i = 1; i <= 3 && implied; ++i) forms[n++] = i;
  for (int i = 4; i <= 9 && expo; ++i) forms[n++] = i;
  for (int tries = 0; tries < 8; ++tries) {
    std::string c;
    switch (forms[rng_.below(n)]) {
      case 0:
        return plain;
      case 1:  // mantissa without a point: its last d digits are the fraction
        c = digits;
        break;
      case 2:  // the same with a leading zero, or an all-blank field for zero
        c = k == 0 ? std::string() : "0" + digits;
        break;
      case 3:  // a point with the zeros that the value does not need dropped
        c = plain;
        while (c.back() == '0') c.pop_back();
        if (c.size() > 2 && c[0] == '0' && rng_.below(2)) c.erase(0, 1);
        break;
      case 4:
        c = (rng_.below(4) == 0 ? "+" : "") + sig.substr(0, 1) + "." + sig.substr(1) + exponent_text(rng_, e_sci, true);
        break;
      case 5:
        c = (rng_.below(4) == 0 ? "+" : "") + ("." + sig) + exponent_text(rng_, e_sci + 1, true);
        break;
      case 6:  // no point: sig / 10^d * 10^z
        c = sig + exponent_text(rng_, z, true);
        break;
      case 7:  // no point, exponent 0
        c = digits + exponent_text(rng_, 0, true);
        break;
      case 8:  // sign-exponent forms
        c = sig.substr(0, 1) + "." + sig.substr(1) + exponent_text(rng_, e_sci, false);
        break;
      default:
        c = sig + exponent_text(rng_, z, false);
        break;
    }
    if (static_cast<int>(c.size()) <= width) return c;
  }
  return plain;
}

std::string FileText::spell_int(int32_t v, int width) {
  std::string s;
  append_digits(s, static_cast<uint64_t>(v));
  if (f_.implied_decimals) {
    const int c = rng_.below(3);
    if (c == 1 && static_cast<int>(s.size()) < width) s = "0" + s;
    if (c == 2 && static_cast<int>(s.size()) < width) s = "+" + s;
  }
  if (f_.inner_blanks && v == 0 && rng_.below(3) == 0) s.clear();
  return s;
}

// ---------------------------------------------------------------------------
// Decoys: a value for an earlier block, different from the final one and
// fitting the same field.

int64_t decoy(int64_t k, int width, int d, uint64_t salt) {
  int64_t max = 1;
  for (int i = 0; i < width - 1 - d; ++i) max *= 10;
  max = max * kPow10[d] - 1;  // largest count whose plain form fits
  int64_t v = k + 1 + k / 9 + static_cast<int64_t>(salt % 7);
  if (v > max) v = k > 1 ? k / 2 : k + 1;
  return v;
}

// ---------------------------------------------------------------------------
// The blocks.

struct Writer {
  const Model& m;
  const FormatOptions& f;
  FileText& out;
  bool big;
  int iws;  // 1..4

  int64_t maybe_decoy(bool final, int64_t k, int width, int d, uint64_t salt) const {
    return f.decoys && !final ? decoy(k, width, d, salt) : k;
  }

  // Solar-zenith grid lines.
  void thet0_lines(bool final) {
    static constexpr int first1[7] = {12, 23, 33, 43, 53, 63, 73}, last1[7] = {17, 27, 37, 47, 57, 67, 77};
    out.begin("  THET0");
    for (int i = 0; i < 7; ++i)
      out.real(first1[i], last1[i], maybe_decoy(final, kThet0Tenths[i], last1[i] - first1[i] + 1, 1, i), 1);
    out.end();
    out.begin("  THET0");
    for (int i = 7; i < 11; ++i)
      out.real(first1[i - 7], last1[i - 7],
               maybe_decoy(final, kThet0Tenths[i], last1[i - 7] - first1[i - 7] + 1, 1, i), 1);
    out.end();
  }

  // View-zenith grid lines.
  void thet_lines(bool final) {
    static constexpr int first[7] = {10, 19, 29, 39, 49, 59, 69}, last[7] = {13, 23, 33, 43, 53, 63, 73};
    auto val = [&](int ith, int w) { return maybe_decoy(final, thet_tenths(ith), w, 1, ith); };
    out.begin("  THET");
    for (int i = 0; i < 7; ++i) out.real(first[i], last[i], val(i + 1, last[i] - first[i] + 1), 1);
    out.end();
    out.begin("  THET");
    out.real(9, 13, val(8, 5), 1);
    for (int i = 1; i < 7; ++i) out.real(first[i], last[i], val(i + 8, 5), 1);
    out.end();
    out.begin("  THET");
    out.real(9, 13, val(15, 5), 1);
    out.real(19, 23, val(16, 5), 1);
    out.end();
  }

  // Eleven-value lines.
  void eleven(const char* label, const int64_t (&v)[kNth0]) {
    out.begin(label);
    for (int i = 0; i < 7; ++i) out.real(10 + 10 * i, 19 + 10 * i, v[i], 3);
    out.end();
    out.begin(label);
    for (int i = 7; i < 11; ++i) out.real(10 + 10 * (i - 7), 19 + 10 * (i - 7), v[i], 3);
    out.end();
  }

  void flux_lines(const Fluxes& fx) {
    eleven(" TDIRECT", fx.extra[0]);
    eleven(" TDIFFUS", fx.extra[1]);
    eleven(" SPHALB", fx.extra[2]);
    eleven(" SEAALB", fx.extra[3]);
    eleven(" FLUX_R", fx.r);
    eleven(" FLUX_T", fx.t);
  }

  // 11 solar-zenith sections of one block; thet is read from the first,
  // jphi from every one (the last section of a file's last block decides).
  void sections(const BandValues& bv, int t, bool final_grids, bool final_jphi_block) {
    for (int i0 = 0; i0 < kNth0; ++i0) {
      out.skipped("  SOLAR ZENITH SECTION");
      if (i0 == 0) {
        thet_lines(final_grids);
      } else {
        out.skipped("  VIEW ZENITH GRID AS IN THE FIRST SECTION");
        out.skipped("");
        out.skipped("  AZIMUTH  REFLECTANCE BY VIEW ZENITH");
      }
      const bool final_jphi = final_jphi_block && i0 == kNth0 - 1;
      for (int ip = 0; ip < kNphi; ++ip) {
        const int32_t jphi = f.decoys && !final_jphi ? jphi_degrees(ip + 1) + 1 + ip % 5 : jphi_degrees(ip + 1);
        const auto& row = bv.v[t][i0];
        out.begin();
        out.integer(1, 4, jphi);
        for (int i = 0; i < 7; ++i) out.real(6 + 10 * i, 15 + 10 * i, row[i][ip], 3);
        out.end();
        out.begin();
        for (int i = 7; i < 14; ++i) out.real(6 + 10 * (i - 7), 15 + 10 * (i - 7), row[i][ip], 3);
        out.end();
        out.begin();
        out.real(6, 16, row[14][ip], 3);
        out.real(17, 27, row[15][ip], 3);
        out.end();
      }
    }
  }

  void noaerosol_block(int iwav, const BandValues& bv) {
    const bool last_file = iws == kNws;
    out.skipped(" MOLECULAR ATMOSPHERE OVER THE ROUGH SEA, NO AEROSOL");
    out.begin("  WAVELENGTH IN MICRONS");
    out.real(32, 37, maybe_decoy(false, kWave4[iwav - 1], 6, 4, iwav), 4);
    out.end();
    out.skipped(" SURFACE: COX AND MUNK SLOPES, FOAM, WATER-LEAVING LIGHT");
    out.skipped(" ATMOSPHERE: MOLECULAR SCATTERING ONLY");
    out.skipped("");
    out.skipped(" OPTICAL THICKNESS");
    out.skipped(" ---------------------------------------------");
    out.begin("  MOLECULAR OPTICAL THICKNESS", 1, "AEROSOL THICKNESS", 42);
    out.real(32, 37, rayleigh_tau_count(iwav), 4);
    out.real(70, 75, maybe_decoy(last_file, 0, 6, 4, iwav), 4);
    out.end();
    out.skipped("");
    out.skipped(" FLUX TERMS BY SOLAR ZENITH");
    out.skipped(" ---------------------------------------------");
    out.skipped("");
    thet0_lines(false);
    flux_lines(fluxes_noaerosol(iwav, kWindSpeed[iws - 1]));
    out.skipped(" REFLECTANCE TIMES COS(SOLAR ZENITH) OVER PI");
    sections(bv, 0, false, false);
  }

  void aerosol_block(int icase, int iwav, int itau, const BandValues& bv) {
    const ModeProps& p = m.props[big][iws - 1][icase - 1];
    const int b = iwav - 1;
    const bool last_file = iws == kNws;
    const bool last_of_band = itau == kNtau;                  // band properties
    const bool last_of_mode = last_of_band && iwav == kNwav;  // moments, ccn
    const bool last_block = last_of_mode && icase == mode_count(big);
    const uint64_t salt = static_cast<uint64_t>(icase * 131 + iwav * 17 + itau);
    out.skipped(big ? " AEROSOL BLOCK, BIG MODE" : " AEROSOL BLOCK, SMALL MODE");
    out.begin("  WAVELENGTH IN MICRONS");
    out.real(32, 37, maybe_decoy(big && last_file && icase == kNbig && itau == kNtau, kWave4[b], 6, 4, salt), 4);
    out.end();
    out.skipped(" LOG-NORMAL SIZE DISTRIBUTION");
    out.skipped("");
    out.skipped(" ---------------------------------------------");
    out.begin("  MEDIAN RADIUS IN MICRONS", 1, "LN OF STANDARD DEVIATION", 42);
    out.real(32, 37, maybe_decoy(last_file && last_of_mode, p.rg, 6, 4, salt), 4);
    out.real(70, 75, maybe_decoy(last_file && last_of_mode, p.sigma, 6, 4, salt + 1), 4);
    out.end();
    out.skipped("");
    out.begin("  EFFECTIVE RADIUS IN MICRONS");
    out.real(32, 37, p.reff, 4);
    out.end();
    out.begin("  MOMENTS ONE AND TWO", 1, "PER THOUSAND", 45);
    out.real(26, 37, maybe_decoy(last_of_mode, p.moments[0], 12, 4, salt), 4);
    out.real(64, 75, maybe_decoy(last_of_mode, p.moments[1], 12, 4, salt + 1), 4);
    out.end();
    out.begin("  MOMENTS THREE AND FOUR", 1, "PER THOUSAND", 45);
    out.real(26, 37, maybe_decoy(last_of_mode, p.moments[2], 12, 4, salt + 2), 4);
    out.real(64, 75, maybe_decoy(last_of_mode, p.moments[3], 12, 4, salt + 3), 4);
    out.end();
    out.begin("  SINGLE SCATTERING ALBEDO", 1, "ASYMMETRY FACTOR", 42);
    out.real(32, 37, maybe_decoy(last_of_band, p.omega[b], 6, 4, salt), 4);
    out.real(70, 75, maybe_decoy(last_of_band, p.assym[b], 6, 4, salt + 1), 4);
    out.end();
    out.begin("  CCN PER PARTICLE", 1, "BACKSCATTERING RATIO", 42);
    out.real(32, 37, big ? p.ccn : maybe_decoy(last_of_mode, p.ccn, 6, 4, salt), 4);
    out.real(70, 75, maybe_decoy(last_of_band, p.backsc[b], 6, 4, salt + 1), 4);
    out.end();
    out.begin("  SCATTERING", 1, "EXTINCTION", 45);
    out.real(26, 37, p.scat[b], 4);
    out.real(64, 75, maybe_decoy(last_of_band, p.ext[b], 12, 4, salt + 2), 4);
    out.end();
    out.skipped("");
    out.skipped(" OPTICAL THICKNESS");
    out.skipped(" ---------------------------------------------");
    out.skipped("");
    out.skipped("");
    out.begin("  MOLECULAR OPTICAL THICKNESS", 1, "AEROSOL THICKNESS", 42);
    out.real(32, 37, rayleigh_tau_count(iwav), 4);
    out.real(70, 75, maybe_decoy(last_file, p.tau[b][itau - 1], 6, 4, salt), 4);
    out.end();
    out.skipped("");
    out.skipped(" FLUX TERMS BY SOLAR ZENITH");
    out.skipped(" ---------------------------------------------");
    out.skipped("");
    thet0_lines(big && last_file && last_block);
    flux_lines(fluxes_mode(p, iwav, itau, kWindSpeed[iws - 1]));
    out.skipped(" REFLECTANCE TIMES COS(SOLAR ZENITH) OVER PI");
    sections(bv, itau - 1, big && last_file && last_block, last_file && last_block);
  }
};

void extra_lines(FileText& out) {
  out.raw_line(" LINES AFTER THE LAST BLOCK: NEVER READ");
  out.raw_line("  WAVELENGTH IN MICRONS         9.9999");
  out.raw_line("90.0    0.123 BAD     0.789     x.yz      1.5-3");
  out.raw_line("");
  for (int i = 0; i < 20; ++i) out.raw_line("  THET0:  ***       12.0      24.0      36.0      48.0      54.0      60.0");
  out.raw_line("  LAST LINE HAS NO LINE END");
  out.raw_text("  12   0.001     0.002");
}

uint64_t format_seed(uint32_t seed, bool big, int iws, const FormatOptions& f) {
  uint64_t bits = (f.implied_decimals ? 1u : 0u) | (f.exponents ? 2u : 0u) | (f.inner_blanks ? 4u : 0u) |
                  (f.crlf ? 8u : 0u) | (f.noisy_skipped ? 16u : 0u) | (f.extra_lines ? 32u : 0u) |
                  (f.decoys ? 64u : 0u);
  return (static_cast<uint64_t>(seed) << 20) ^ (bits << 8) ^ (big ? 128u : 0u) ^ static_cast<uint64_t>(iws);
}

std::string file_text(const Model& m, bool big, int iws, uint32_t seed, const FormatOptions& format) {
  std::string text;
  text.reserve(big ? 7u << 20 : 6u << 20);
  FileText out(format, format_seed(seed, big, iws, format), text);
  Writer w{m, format, out, big, iws};
  const double wind = kWindSpeed[iws - 1];
  auto geo = std::make_unique<Geometries>();
  make_geometries(m, wind, *geo);
  auto bv = std::make_unique<BandValues>();
  if (!big)
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      band_values(m, *geo, wind, nullptr, iwav, *bv);
      w.noaerosol_block(iwav, *bv);
    }
  for (int icase = 1; icase <= mode_count(big); ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      band_values(m, *geo, wind, &m.props[big][iws - 1][icase - 1], iwav, *bv);
      for (int itau = 2; itau <= kNtau; ++itau) w.aerosol_block(icase, iwav, itau, *bv);
    }
  if (out.lines() != (big ? kBigFileLines : kSmallFileLines)) throw std::logic_error("table file line count");
  if (format.extra_lines) extra_lines(out);
  return text;
}

std::string file_name(bool big, int iws) {
  return std::string(big ? "big_v" : "small_v") + static_cast<char>('0' + iws) + (big ? "c1.dat.v8" : "c1.dat.v6");
}

bool write_file(const std::string& dir, const std::string& name, const std::string& text, std::string& message) {
  const std::string path = dir + "/" + name, tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    message = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      message = "cannot write " + tmp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    message = "cannot write " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    message = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string table_file_text(bool big, int iws, uint32_t seed, const FormatOptions& format) {
  if (iws < 1 || iws > kNws) throw std::out_of_range("wind index");
  const auto m = std::make_unique<Model>(build_model(seed));
  return file_text(*m, big, iws, seed, format);
}

bool write_table_files(const std::string& dir, uint32_t seed, const FormatOptions& format, std::string& message) {
  const auto m = std::make_unique<Model>(build_model(seed));
  // The eight files are independent: build and write them in parallel.
  struct Job {
    bool big;
    int iws;
    bool ok = true;
    std::string message;
  };
  std::vector<Job> jobs;
  for (int big = 0; big < 2; ++big)
    for (int iws = 1; iws <= kNws; ++iws) jobs.push_back(Job{big == 1, iws, true, std::string()});
  auto run = [&](Job& j) {
    try {
      const std::string text = file_text(*m, j.big, j.iws, seed, format);
      j.ok = write_file(dir, file_name(j.big, j.iws), text, j.message);
    } catch (const std::exception& e) {
      j.ok = false;
      j.message = e.what();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (auto& j : jobs) threads.emplace_back(run, std::ref(j));
  } catch (const std::system_error&) {
    // No threads to be had: do the rest here.
    for (size_t i = threads.size(); i < jobs.size(); ++i) run(jobs[i]);
  }
  for (auto& t : threads) t.join();
  for (const auto& j : jobs)
    if (!j.ok) {
      message = j.message;
      return false;
    }
  return true;
}

void model_tables(ocean::Tables& t, uint32_t seed) {
  const auto mp = std::make_unique<Model>(build_model(seed));
  const Model& m = *mp;
  auto geo = std::make_unique<Geometries>();
  auto bv = std::make_unique<BandValues>();
  // albedo_r_ray / albedo_t_ray of the last small-mode file, for the big modes.
  Fluxes ray_last[kNwav];
  for (int iws = 1; iws <= kNws; ++iws) {
    const double wind = kWindSpeed[iws - 1];
    make_geometries(m, wind, *geo);
    Fluxes ray[kNwav];
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      ray[iwav - 1] = fluxes_noaerosol(iwav, wind);
      band_values(m, *geo, wind, nullptr, iwav, *bv);
      for (int i0 = 1; i0 <= kNth0; ++i0)
        for (int it = 1; it <= kNth; ++it)
          for (int ip = 1; ip <= kNphi; ++ip)
            t.ref_rayall(iws, ip, it, i0, iwav) = decimal_to_float(bv->v[0][i0 - 1][it - 1][ip - 1], 3);
    }
    if (iws == kNws)
      for (int b = 0; b < kNwav; ++b) ray_last[b] = ray[b];
    for (int big = 0; big < 2; ++big)
      for (int icase = 1; icase <= mode_count(big); ++icase) {
        const ModeProps& p = m.props[big][iws - 1][icase - 1];
        for (int iwav = 1; iwav <= kNwav; ++iwav) {
          const int b = iwav - 1;
          band_values(m, *geo, wind, &p, iwav, *bv);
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
          t.albedo_r_small(iws, i0, 1, iwav, icase) = decimal_to_float(ray[iwav - 1].r[i0 - 1], 3);
          t.albedo_t_small(iws, i0, 1, iwav, icase) = decimal_to_float(ray[iwav - 1].t[i0 - 1], 3);
        }
  }
  // Point 1 of the big-mode flux tables: the last small-mode file's terms.
  for (int iws = 1; iws <= kNws; ++iws)
    for (int icase = 1; icase <= kNbig; ++icase)
      for (int iwav = 1; iwav <= kNwav; ++iwav)
        for (int i0 = 1; i0 <= kNth0; ++i0) {
          t.albedo_r_big(iws, i0, 1, iwav, icase) = decimal_to_float(ray_last[iwav - 1].r[i0 - 1], 3);
          t.albedo_t_big(iws, i0, 1, iwav, icase) = decimal_to_float(ray_last[iwav - 1].t[i0 - 1], 3);
        }
  // Optical thickness: the last file of each kind; point 1 from the last
  // small-mode file's no-aerosol blocks (0).
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    for (int itau = 1; itau <= kNtau; ++itau) {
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
  for (int i = 1; i <= kNth0; ++i) t.thet0(i) = decimal_to_float(kThet0Tenths[i - 1], 1);
  for (int i = 1; i <= kNth; ++i) t.thet(i) = decimal_to_float(thet_tenths(i), 1);
  for (int i = 1; i <= kNphi; ++i) {
    t.jphi(i) = jphi_degrees(i);
    t.phc(i) = static_cast<float>(jphi_degrees(i));
  }
  for (int i = 1; i <= kNwav; ++i) t.wave(i) = decimal_to_float(kWave4[i - 1], 4);
}

std::string observation_text(uint32_t seed) {
  const auto mp = std::make_unique<Model>(build_model(seed));
  const Model& m = *mp;
  const double thet0 = 35.5, azm0 = 30.0, thet = 12.25, azm = 0.0, u = 3.0, v = 4.0;
  const double wind = std::sqrt(u * u + v * v);
  const double phi = std::fabs(azm0 - azm - 180.0);
  const Geometry g = make_geometry(thet0, thet, phi, wind, m.glint_a, m.glint_b);
  const double h = (wind - 2.0) / 4.0;  // between the wind steps of the tables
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
    const double ts = tau550 * static_cast<double>(ps.ext[b]) / static_cast<double>(ps.ext[1]);
    const double tb = tau550 * static_cast<double>(pb.ext[b]) / static_cast<double>(pb.ext[1]);
    const double rs =
        limit_reflectance(r0 + reflectance_aerosol(g, aerosol_phase(g, ps.g[b], ps.lobe), ts, ps.w[b], ps.g[b]));
    const double rb =
        limit_reflectance(r0 + reflectance_aerosol(g, aerosol_phase(g, pb.g[b], pb.lobe), tb, pb.w[b], pb.g[b]));
    std::snprintf(buf, sizeof buf, ",%.5f", weight * rs + (1.0 - weight) * rb);
    s += buf;
  }
  s += '\n';
  return s;
}

}  // namespace tablegen
