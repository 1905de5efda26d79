// One observation and the reader of the observation file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/printable.h"  // the quoting of the readers' diagnostics

namespace ocean {

// The 13 numbers of an observation, in the order they are read.
struct ObservationRecord {
  float mthet0 = 0.0f;  // solar zenith, degrees
  float azm0 = 0.0f;    // solar azimuth, degrees
  float mthet = 0.0f;   // view zenith, degrees
  float azm = 0.0f;     // view azimuth, degrees
  float ugrd = 0.0f;    // surface wind components
  float vgrd = 0.0f;
  float ref_meas[7] = {};  // measured reflectance, bands 1..7
};

// Outcome of reading a free-format list of numbers.
struct ListStatus {
  enum Kind { ok, too_few, bad_token } kind = ok;
  int line = 0;        // line number (of the whole text) where a bad token stands
  int column = 0;      // column of the bad token's first character in its line, from 1
  std::string token;   // the bad token as written
};

// Reads up to `count` numbers of a free-format list from `text` into items
// (which keep their values where a value is empty or the list ends with a
// slash). Separators: comma or semicolon with optional blanks around it, runs
// of blanks or tabs, line ends (LF or CR LF). An empty value is a comma or
// semicolon after another one or before the first number; a comma right
// before a line end only ends its number. Numbers: optional sign, digits with
// at most one point, optional exponent E/D (either case) or sign-exponent
// (1.25-3), rounded once to the nearest float. Whatever follows the count-th
// item is not looked at. `first_line` numbers the first line of `text` in
// diagnostics. Returns too_few when the text ends before the count-th item
// without a slash, bad_token for a token that is not a number.
ListStatus read_number_list(std::string_view text, int first_line, float* items, int count);

// Reads an observation file's content: the first line is skipped whole, the
// 13 numbers follow from line 2 on.
ListStatus read_observation_text(std::string_view text, ObservationRecord& obs);

// The longest token of an observation file, in characters: far above any
// number's text, and a bound on what a file can make the reader hold.
inline constexpr size_t kMaxTokenBytes = size_t{1} << 20;

// Reads the observation file at path; what it holds at once is bounded
// whatever the file (line 1 is passed over as it comes, nothing after the
// 13th number is read, a token longer than kMaxTokenBytes is an error). On failure returns false and a one-line
// diagnostic (naming the file) in message.
bool read_observation_file(const std::string& path, ObservationRecord& obs, std::string& message);

// The 13 numbers of an observation line, in reading order, into obs.
void store_observation_items(const float* items, ObservationRecord& obs);

}  // namespace ocean
