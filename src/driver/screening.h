// Screening of an observation and the final error code and quality level.
//
// Codes (column Q): -9 reported 0.55 um thickness above 5 or not a number;
// -8 at most -0.01; -6 geometry outside the tables; 0 retrieved, or not
// retrieved for lack of a gate or a value; 3 weak signal with a missing
// value; 8 fewer than two good solutions; 9 reported thickness in (-0.01, 0);
// 10 glint angle in (30, 40] with the gate closed; 12 in-glint ratio flag;
// 14 off-glint ratio flag; 20 band-4 reflectance below 1.1 x Rayleigh.
#pragma once

#include <cstdint>

#include "shared/one.h"

namespace ocean {

// Code 10 for a glint angle in (30, 40].
void mark_glint_band(float mglint, One& one);

// 0 <= mthet0 <= 84, 0 <= mthet <= 72, 0 <= mphi <= 180; a non-number fails.
bool geometry_in_tables(float mthet0, float mthet, float mphi);

// Sets the off-glint and in-glint ratio flags from the band-1 to band-3
// ratio and returns whether the observation is processed: glint angle above
// 40, or either flag set.
bool processing_gate(float mglint, One& one);

// Band 4 against its Rayleigh reflectance: below 1.1 times it, code 20 and
// special 1 (no retrieval); else below 1.5 times it, code 3 and special 2.
void low_signal_tests(float ref_ray4, One& one, int32_t& qcontrol_special);

// A missing value (99999 or more, or not a number) in bands 2..7.
bool missing_value(const One& one);

// Codes from the reported 0.55 um thickness t550 after the averaging; returns
// whether the console line is due (a weak-signal retrieval whose thickness
// passed).
bool reported_thickness_tests(float t550, int32_t qcontrol_special, One& one);

// Final code (12, 14 from the ratio flags over a non-negative code) and the
// quality level; a negative code leaves quality_to_pass as it is.
void fill_qaflag_ocean(int32_t& quality_to_pass, One& one);

}  // namespace ocean
