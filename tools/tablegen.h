// Generator of complete, self-consistent lookup-table sets for tests, demos
// and benchmarks (see make_tables.cpp for the command and the model).
#pragma once

#include <cstdint>
#include <string>

#include "lut/tables.h"

namespace tablegen {

// How the same values are spelt in the files. All forms load to the same
// tables.
struct FormatOptions {
  bool implied_decimals = false;  // mantissas without a point where the field allows
  bool exponents = false;         // exponent forms (E, e, D, d, sign-exponent)
  bool inner_blanks = false;      // blanks inside fields
  bool crlf = false;              // CR LF line ends
  bool noisy_skipped = false;     // text and digits in every skipped line and column
  bool extra_lines = false;       // additional lines after the last block
  bool decoys = false;            // earlier blocks carry values that later blocks overwrite
};

// Fills `truth` with exactly the tables a correct reader loads from the files
// that write_table_files() writes for the same seed (every value already
// rounded to its decimal field and converted to float as the reader does).
void model_tables(ocean::Tables& truth, uint32_t seed);

// Writes the eight table files for `seed` into dir (which must exist).
// Returns false and a message on an I/O failure.
bool write_table_files(const std::string& dir, uint32_t seed, const FormatOptions& format, std::string& message);

}  // namespace tablegen
