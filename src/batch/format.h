// The batch output: its header and one result line per retrieval, the line
// of the single program optionally followed by every other reported quantity.
// Pure formatting, no I/O.
#pragma once

#include <span>
#include <string>

#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean::batch {

// Every quantity that the 17 standard fields do not already show (rows 1,
// 2 as SCAT, 3..9, 56, 57 and 77 are shown), in row order: the columns that
// --all-quantities adds.
std::span<const QuantityInfo> extra_columns();

// Header line of the output, without its line feed: the 80-character header
// of the result file, or, with all quantities, its 17 names followed by the
// names of extra_columns() (the padding blanks dropped, so that the names
// stay names).
std::string batch_header(bool all_quantities);

// Shortest decimal text that reads back as exactly v (std::to_chars), with
// not-a-number and infinities spelt NaN, Inf and -Inf as in the fixed fields.
void append_exact(float v, std::string& out);

// Appends the result line of r and its line feed: the result line of the
// single program, then with all quantities a comma and the reported value
// of every extra column, separated by commas.
void append_result_line(const Result& r, bool all_quantities, std::string& out);

}  // namespace ocean::batch
