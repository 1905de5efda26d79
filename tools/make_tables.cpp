// make_tables: writes a complete, self-consistent set of the eight lookup-table
// files (small_v1c1.dat.v6 .. small_v4c1.dat.v6, big_v1c1.dat.v8 ..
// big_v4c1.dat.v8) for tests, demos and benchmarks.
//
//   make_tables DIR [--seed N] [--implied-decimals] [--exponents] [--inner-blanks]
//               [--crlf] [--noisy] [--extra-lines] [--decoys] [--all-forms] [--observation]
//
// The model behind the numbers (double precision, then rounded to the
// decimals of each field):
// - Grids: solar zenith 0, 12, 24, 36, 48, 54, ..., 84; view zenith 0, 6, ..., 90;
//   relative azimuth 0, 12, ..., 180 (0 on the specular side); bands 0.47 ..
//   2.13 um; wind speeds 2, 6, 10, 14 m/s; aerosol optical thickness at 0.55 um
//   0 (molecular atmosphere alone), 0.2, 0.5, 1.0, 2.0, 3.0.
// - Molecular atmosphere: optical thickness 0.008569 l^-4 (1 + 0.0113 l^-2 +
//   0.00013 l^-4), single scattering with the phase function 0.75 (1 + cos^2),
//   R = P (1 - exp(-tau m)) / (4 (mu + mu0)), m = 1/mu + 1/mu0, with the
//   cosines corrected for the curvature of the atmosphere (Kasten-Young), so
//   every value stays finite up to 90 degrees.
// - Sea surface: Cox-Munk sun glint with slope variance 0.003 + 0.00512 W and a
//   Schlick-Fresnel reflectance (n = 1.336), attenuated by the molecular
//   atmosphere only (so every reflectance grows with the aerosol thickness);
//   foam (cover 2.95e-6 W^3.52, albedo 0.22 falling to 0.05 at 2.13 um) and a
//   small water-leaving reflectance in the three shortest bands.
// - Aerosol modes: log-normal size distributions (4 small, 5 big), spectral
//   extinction ln ext = ln ext550 - a x - c x^2 with x = ln(l / 0.55)
//   (Angstrom exponent between 0.55 and 0.87 um of about 1.5-2.4 for the
//   small modes, 0.1-0.5 for the big ones), single-scattering albedo 0.9-0.999 and asymmetry factor 0.6-0.8 with
//   a linear trend in x, a two-term Henyey-Greenstein phase function (a
//   backward lobe of weight 0.03-0.10), from which the backscattering ratio
//   follows. Humidity growth makes the properties drift slightly with the wind
//   speed. Optical thickness of band b = tau550 * ext(b) / ext(0.55).
// - Aerosol reflectance: single scattering of the layer as above plus the
//   higher orders w x^2 / (1 + x)^2, x = 0.75 (1 - g) tau, added to the
//   molecular and surface terms; a soft limit R / (1 + R^4)^(1/4) keeps the
//   glint core and grazing geometries below 1. Tabulated value: R * cos(solar
//   zenith) / pi, 3 decimals; in band 4 (0.87 um) every optical-thickness point
//   exceeds the one before (and the molecular value) by at least one count.
// - Flux terms by solar zenith: two-stream-like reflected fraction s / (1 + s),
//   s = (tau_r / 2 + w beta' tau) / mu0, absorption exp(-(1 - w) tau / mu0), a
//   rough-sea albedo with foam, and the coupling of sea and atmosphere.
// - Moments <r^k> (k = 1..4) in um^k per 1000 particles; CCN per particle
//   0.3-0.75 for the small modes.
// --seed N jitters the mode parameters, the glint slopes and the
// water-leaving reflectance reproducibly (same seed, same bytes; default 1).
// The format options spell the same values in the other legal forms of the
// fixed-column fields; every combination loads to the same tables.
// --observation also writes DIR/ocean_input.csv, an observation simulated from
// the same model.
//
// Exit status: 0 on success, 2 on bad arguments, 1 on an I/O failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tablegen.h"

namespace {

constexpr char kUsage[] =
    "usage: make_tables DIR [--seed N] [--implied-decimals] [--exponents] [--inner-blanks]\n"
    "                   [--crlf] [--noisy] [--extra-lines] [--decoys] [--all-forms] [--observation]\n"
    "Writes the eight lookup-table files into DIR (created if missing).\n"
    "  --seed N            vary the model values reproducibly (default 1)\n"
    "  --implied-decimals  also spell values without a point (implied decimals) and in short forms\n"
    "  --exponents         also spell values in exponent forms (E, e, D, d, 1.25-3)\n"
    "  --inner-blanks      put blanks inside fields\n"
    "  --crlf              end lines with CR LF\n"
    "  --noisy             text and digits in skipped lines and in columns no field covers\n"
    "  --extra-lines       add lines after the last block of each file\n"
    "  --decoys            earlier blocks carry values that later blocks overwrite\n"
    "  --all-forms         all of the seven options above\n"
    "  --observation       also write DIR/ocean_input.csv, an observation simulated from the model\n"
    "Every spelling loads to the same tables.\n";

int usage_error(const char* what) {
  std::fprintf(stderr, "make_tables: %s\n%s", what, kUsage);
  return 2;
}

bool parse_seed(const char* s, uint32_t& seed) {
  if (!*s) return false;
  unsigned long long v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  seed = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  uint32_t seed = 1;
  bool observation = false;
  tablegen::FormatOptions format;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--seed") {
      if (i + 1 >= argc || !parse_seed(argv[i + 1], seed)) return usage_error("--seed needs a number 0..4294967295");
      ++i;
    } else if (a.rfind("--seed=", 0) == 0) {
      if (!parse_seed(a.c_str() + 7, seed)) return usage_error("--seed needs a number 0..4294967295");
    } else if (a == "--implied-decimals") {
      format.implied_decimals = true;
    } else if (a == "--exponents") {
      format.exponents = true;
    } else if (a == "--inner-blanks") {
      format.inner_blanks = true;
    } else if (a == "--crlf") {
      format.crlf = true;
    } else if (a == "--noisy") {
      format.noisy_skipped = true;
    } else if (a == "--extra-lines") {
      format.extra_lines = true;
    } else if (a == "--decoys") {
      format.decoys = true;
    } else if (a == "--all-forms") {
      format = tablegen::all_forms();
    } else if (a == "--observation") {
      observation = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error(("unknown option " + a).c_str());
    } else if (dir.empty()) {
      dir = a;
    } else {
      return usage_error("only one directory");
    }
  }
  if (dir.empty()) return usage_error("no directory given");

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "make_tables: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  if (!tablegen::write_table_files(dir, seed, format, message)) {
    std::fprintf(stderr, "make_tables: %s\n", message.c_str());
    return 1;
  }
  if (observation && !tablegen::write_observation_file(dir + "/ocean_input.csv", seed, message)) {
    std::fprintf(stderr, "make_tables: %s\n", message.c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("make_tables: wrote the table files for seed %u to %s in %.2f s\n", seed, dir.c_str(), seconds);
  return 0;
}
