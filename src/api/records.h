// The library's observations and results and the run flow's records of
// them, each conversion beside its reverse.
#pragma once

#include <string>

#include "driver/observation.h"
#include "driver/result_format.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

// The 13 numbers of obs in the run flow's reading order, and back.
ObservationRecord record_of(const Observation& obs);
Observation observation_of(const ObservationRecord& record);

// The values of r that the result line shows, and back into r (its other
// members untouched).
ResultRecord line_of(const Result& r);
void set_line_values(const ResultRecord& line, Result& r);

// format_result_line(r) appended to out, with no memory but out's own.
void append_result_line(const Result& r, std::string& out);

}  // namespace ocean
