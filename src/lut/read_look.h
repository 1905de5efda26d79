// The table reader: loads every lookup table from the eight fixed-column
// table files of one directory.
#pragma once

#include <string>

#include "lut/tables.h"

namespace ocean {

// Outcome of a load. On failure, message is one diagnostic line (without a
// line feed) naming the table file, the kind of failure and, for a short
// file or a bad value, the line (and columns) where it happened.
struct LoadStatus {
  bool ok = true;
  std::string message;
};

// Reads small_v1c1.dat.v6 .. small_v4c1.dat.v6, then big_v1c1.dat.v8 ..
// big_v4c1.dat.v8 from dir ("." for the working directory) into t, which must
// be zero on entry. Stops at the first failure.
LoadStatus read_look(Tables& t, const std::string& dir = ".");

// File name of the small-mode (big = false) or big-mode table of wind index
// iws (1..4), relative to the table directory, e.g. "small_v1c1.dat.v6".
std::string table_file_name(bool big, int iws);

}  // namespace ocean
