// One observation line of the batch input, read by the library's line reader.
#pragma once

#include <cstdint>
#include <string>

#include "ocean_retrieval/ocean_retrieval.h"
#include "text/input_splitter.h"

namespace ocean::batch {

// Why a line does not read.
struct LineError {
  enum Kind { none, too_few, bad_token } kind = none;
  int64_t line = 0;    // input line number
  std::string token;   // the bad token; for too_few, the line itself
  std::string reason;  // the reader's diagnostic for the line alone
};

// Reads the 13 numbers of an observation from one line (items left empty,
// or not reached before a slash, are 0). Returns false with error set when
// the line holds fewer than 13 numbers or a token that is not a number.
bool parse_line(const InputLine& line, Observation& obs, LineError& error);

// The diagnostic for error, naming the input (without a line feed), e.g.
// "obs.txt: line 7: 'x1' is not a number".
std::string describe(const LineError& error, const std::string& input_name);

}  // namespace ocean::batch
