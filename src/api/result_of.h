// The library's results from the run flow's working state.
#pragma once

#include "api/records.h"
#include "driver/context.h"
#include "lut/tables.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

// Retrieves obs with ctx as working state and fills result: the values of
// the result line as the single program writes them, the reported table, and
// (unless spread_and_model is false: NaN then) the spread and model spectrum
// read or recomputed after the result is final.
void retrieve_into(const Tables& t, const Observation& obs, RunContext& ctx, Result& result,
                   bool spread_and_model = true);

}  // namespace ocean
