// Writes the observations of the Python tests as an input file of the batch
// program:
//
//   python_test_observations TABLE_DIR OUTPUT
//
// The golden set, then variants of part of it: a missing value in one band;
// band 4 at 1.2 times its Rayleigh reflectance (weak signal, retrieved or
// with a missing value not), and at 0.9 times; values beyond the float range
// (read as infinities); reflectances written as long decimals just above the
// midpoint of two floats, which read to the upper float when rounded once
// and to the lower one when rounded to double first. Then thin to thick
// aerosol in the glint band with the band-ratio flag set, and aerosol far
// beyond the thickest grid point: every code the generated tables give.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ocean_retrieval/ocean_retrieval.h"
#include "support/synth.h"

namespace {

using ocean::ObservationRecord;

// Decimal text of a value a hair above the midpoint between f and the next
// float up, f with an even last bit (so that rounding the midpoint gives f).
std::string above_midpoint(float f) {
  const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()))) / 2.0;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.40e", mid);  // exact: the midpoint has fewer digits
  std::string s = buf;
  s[s.find('e') - 1] = '1';
  return s;
}

float even_last_bit(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  bits &= ~1u;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string line_of(const ObservationRecord& o) { return testing_support::observation_line(o); }

// The line of o with its field k (from 0) replaced by text.
std::string line_with(const ObservationRecord& o, size_t k, const std::string& text) {
  const std::string line = line_of(o);
  size_t begin = 0;
  for (size_t i = 0; i < k; ++i) begin = line.find(", ", begin) + 2;
  const size_t end = line.find(", ", begin);
  return line.substr(0, begin) + text + (end == std::string::npos ? "" : line.substr(end));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: python_test_observations TABLE_DIR OUTPUT\n");
    return 2;
  }
  const auto tables = ocean::load_tables(argv[1]);
  const std::vector<ObservationRecord> golden = testing_support::golden_observations(*tables);
  std::vector<std::string> lines;
  for (const ObservationRecord& o : golden) lines.push_back(line_of(o));
  for (size_t i = 0; i < 1000; i += 5) {
    ObservationRecord o = golden[i];
    const int k = static_cast<int>(i / 5);
    switch (k % 5) {
      case 0:
        o.ref_meas[1 + k % 6] = 99999.0f;  // missing
        lines.push_back(line_of(o));
        break;
      case 1: {
        const float ray4 = testing_support::rayleigh_band4(*tables, o);
        o.ref_meas[3] = 1.2f * ray4;  // weak signal: retrieved, or code 3 with a missing value
        lines.push_back(line_of(o));
        o.ref_meas[6] = 99999.0f;
        lines.push_back(line_of(o));
        o.ref_meas[3] = 0.9f * ray4;  // code 20
        lines.push_back(line_of(o));
        break;
      }
      case 2: {
        // Beyond the float range: infinities of either sign.
        const std::string big = k % 2 ? "-1e60" : "1e60";
        lines.push_back(line_with(o, 1 + static_cast<size_t>(k % 5), big));
        lines.push_back(line_with(o, 12, big));
        break;
      }
      default: {
        const size_t b = static_cast<size_t>(k % 7);
        o.ref_meas[b] = even_last_bit(o.ref_meas[b]);
        lines.push_back(line_with(o, 6 + b, above_midpoint(o.ref_meas[b])));
        break;
      }
    }
  }
  // In the glint band with band 1 at 0.9 times band 3 the in-glint ratio
  // flag opens the gate: the reported 0.55 um thickness comes out at most
  // -0.01 (-8) for a thin aerosol, flagged (12) for a thicker one. Far
  // beyond the thickest grid point it passes 5 (-9).
  using testing_support::Truth;
  for (int k = 0; k <= 70; ++k) {
    ObservationRecord o = testing_support::synthesise(
        *tables, Truth{20.0f, 15.0f, 180.0f, 6.0f, 1 + k % 4, 1 + k % 5, 0.5f, 0.3f + 0.01f * static_cast<float>(k)});
    o.ref_meas[0] = 0.9f * o.ref_meas[2];
    lines.push_back(line_of(o));
  }
  for (int k = 0; k < 20; ++k)
    lines.push_back(line_of(testing_support::synthesise(
        *tables, Truth{36.0f, 24.0f, 120.0f, 6.0f, 1 + k % 4, 1 + k % 5, 0.2f, 6.0f + static_cast<float>(k)})));
  std::ofstream out(argv[2], std::ios::binary);
  out << "solar_zenith,solar_azimuth,view_zenith,view_azimuth,wind_u,wind_v,r470,r550,r660,r870,r1240,r1640,r2130\n";
  for (const std::string& l : lines) out << l << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "python_test_observations: cannot write %s\n", argv[2]);
    return 2;
  }
  return 0;
}
