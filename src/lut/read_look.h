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
  enum Kind { none, missing, open, read, end_of_file, bad_value, not_regular };
  bool ok = true;
  std::string message;
  // Where the load failed, for callers that map failures to their own types.
  Kind kind = none;
  std::string file;  // path of the table file
  int line = 0;      // end_of_file: the line needed; read, bad_value: the line being read
  int first_column = 0, last_column = 0;  // bad_value: the field
  int os_error = 0;  // open, read: errno
};

// Reads small_v1c1.dat.v6 .. small_v4c1.dat.v6, then big_v1c1.dat.v8 ..
// big_v4c1.dat.v8 from dir ("." for the working directory) into t, which must
// be zero on entry: the tables a reading of the files one line after the
// other leaves, or the first failure in that order.
LoadStatus read_look(Tables& t, const std::string& dir = ".");

// read_look with the lines of every file converted in chunks by `workers`
// threads (fewer when no more can be started): the same tables and the same
// status whatever their number. read_look uses every available core.
LoadStatus read_look(Tables& t, const std::string& dir, int workers);

// File name of the small-mode (big = false) or big-mode table of wind index
// iws (1..4), relative to the table directory, e.g. "small_v1c1.dat.v6".
std::string table_file_name(bool big, int iws);

}  // namespace ocean
