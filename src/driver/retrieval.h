// One retrieval: from an observation and the loaded tables to the values of
// the result line, with the error code and quality level.
#pragma once

#include "driver/context.h"
#include "driver/observation.h"
#include "driver/result_format.h"
#include "lut/tables.h"

namespace ocean {

// The console line printed when the signal is too weak yet a retrieval was
// reported (a single blank, then the text).
inline constexpr const char* kLowSignalMessage = " Not enough aerosol signal to process; set AOT = 0.0";

// How the 20 minimisations run: four at a time in the lanes of a vector
// register (the default), or one after another (the reference). Both give
// the same bits in every part of the context.
enum class Minimisations { side_by_side, one_by_one };

// Leaves ctx as a fresh (zero) context would be and runs the whole retrieval of obs: geometry, screening,
// bracketing, interpolation, the 20 minimisations, ranking and averaging,
// flagging. The result is in ctx (see result_record); ctx.console_message
// tells whether the console line is due.
void retrieve(const Tables& t, const ObservationRecord& obs, RunContext& ctx,
              Minimisations m = Minimisations::side_by_side);

// The values of the result line of a finished retrieval.
ResultRecord result_record(const RunContext& ctx);

}  // namespace ocean
