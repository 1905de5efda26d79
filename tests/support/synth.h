// Observations synthesised from the tables themselves: the reflectances a
// known mixture of one small and one big mode would show, by the same
// mixing and interpolation as the fitting-error model.
#pragma once

#include <string>
#include <vector>

#include "driver/observation.h"
#include "lut/tables.h"

namespace testing_support {

struct Truth {
  float mthet0, mthet, mphi;  // degrees
  float wspeed;               // wind along the first component
  int ismall, ibig;           // modes 1..4, 1..5
  float weight;               // small-mode weighting
  float tau550;               // 0.55 um optical thickness
};

// Azimuths are chosen so that the relative azimuth is exactly t.mphi.
ocean::ObservationRecord synthesise(const ocean::Tables& tables, const Truth& t);

// The Rayleigh reflectance of band 4 at the observation's geometry and wind.
float rayleigh_band4(const ocean::Tables& tables, const ocean::ObservationRecord& obs);

// The 13 numbers of an observation as one line of text (no line end), in
// reading order, separated by ", ", each in the shortest text that reads back
// as the same float.
std::string observation_line(const ocean::ObservationRecord& obs);

// An observation file: a header line and the observation's line.
std::string observation_file(const ocean::ObservationRecord& obs);

// The golden set: 2000 varied observations synthesised from the tables
// (every code the screening and the averaging give is among them), always
// the same for the same tables.
std::vector<ocean::ObservationRecord> golden_observations(const ocean::Tables& tables);

}  // namespace testing_support
