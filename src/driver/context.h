// The working state of one retrieval: every array and scalar the run flow
// owns besides the lookup tables. A RunContext starts at zero (value-
// initialised), and a retrieval leaves it as a retrieval in a fresh context
// would, so one context serves any number of observations in sequence and
// each gets what a fresh run gives.
#pragma once

#include <cstdint>
#include <type_traits>

#include "shared/one.h"
#include "inversion/invervar.h"
#include "inversion/solutions.h"
#include "inversion/two.h"
#include "lut/array.h"
#include "lut/tables.h"

namespace ocean {

struct RunContext {
  // Observation (the reflectances go to one.ref_meas).
  float mthet0, azm0, mthet, azm, ugrd, vgrd;
  // Geometry, degrees.
  float mphi, mscatt, mglint;
  // Grid brackets.
  int32_t kszam1, kszap1, kthem1, kthep1, kphim1, kphip1;
  int32_t iws1, iws2;
  float wspeed;
  Array<float, 4> wind;
  // Reflectances at the observation: (mode, band, point).
  Array<float, 7> ref_ray;
  Array<float, kNsmall, kNwav, kNtau> refsmall;
  Array<float, kNbig, kNwav, kNtau> refbig;
  // Flux terms at the solar zenith: (point, band, mode).
  Array<float, kNtau, kNwav, kNsmall> albedo_r_small_tau, albedo_t_small_tau;
  Array<float, kNtau, kNwav, kNbig> albedo_r_big_tau, albedo_t_big_tau;
  // Flux terms at a solution's thickness: (band, mode).
  Array<float, kNwav, kNsmall> albedo_r_small_final, albedo_t_small_final;
  Array<float, kNwav, kNbig> albedo_r_big_final, albedo_t_big_final;
  // Normalised extinction at the wind speed: (mode, band).
  Array<float, kNsmall, kNwav> extnorsmall;
  Array<float, kNbig, kNwav> extnorbig;
  // One solution.
  float funmin;
  DerivedQuantities derived;
  // Solution table, reported values, good solutions: (quantity, solution).
  SolutionTable array;
  ReportedTable ave_array;
  SolutionTable new_array;
  // Control and output.
  int32_t nsolution, ismall, ibig, itau, iwav, qcontrol_special;
  int32_t quality_to_pass;
  // Set when the run would print its console line ("Not enough aerosol
  // signal ..."); the caller prints it.
  int32_t console_message;
  // Shared records.
  One one;
  Two two;
  // Set when the run reached the retrieval stage, which writes refsmall ..
  // extnorbig and array, ave_array in full (see retrieve).
  int32_t stage_written;
};

static_assert(std::is_trivially_copyable_v<RunContext>);

}  // namespace ocean
