// The library's results from the run flow's working state.
#pragma once

#include <string>

#include "driver/context.h"
#include "driver/observation.h"
#include "lut/tables.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

// The 13 numbers of obs in the run flow's reading order, and back.
ObservationRecord record_of(const Observation& obs);
Observation observation_of(const ObservationRecord& record);

// Retrieves obs with ctx as working state and fills result: the values of
// the result line as the single program writes them, the reported table, and
// (unless spread_and_model is false: NaN then) the spread and model spectrum
// read or recomputed after the result is final.
void retrieve_into(const Tables& t, const Observation& obs, RunContext& ctx, Result& result,
                   bool spread_and_model = true);

// format_result_line(r) appended to out, with no memory but out's own.
void append_result_line(const Result& r, std::string& out);

}  // namespace ocean
