// The block structure of the table files as the generator writes it: its
// own spelling of every line and column, kept apart from the reader's so
// that a wrong column in either shows as a failing load.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"
#include "tablegen.h"

namespace tablegen {

// The complete text of the small-mode file (big = false) or the big-mode file
// of wind index iws (1..4) of model m.
std::string file_text(const Model& m, bool big, int iws, uint32_t seed, const FormatOptions& format);

}  // namespace tablegen
