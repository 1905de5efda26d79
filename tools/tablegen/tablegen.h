// Generator of complete, self-consistent lookup-table sets for tests, demos
// and benchmarks (see make_tables.cpp for the command and the model).
//
// The files: model (grids, modes, sea surface, as decimal counts), radiative
// (reflectances and flux terms), spelling (the legal forms of every field,
// decoys), blocks (the files' lines and columns, written independently of
// the reader), files (writing them), reference (the tables a reader must
// load), observation (an observation simulated from the model).
#pragma once

#include <cstdint>
#include <string>

#include "lut/tables.h"

namespace tablegen {

// How the same values are spelt in the files. All forms, alone or combined,
// load to the same tables; the spelling of each field is drawn from the
// enabled forms (the plain one among them) by a generator seeded from the
// seed, the file and the options, so the bytes are reproducible.
struct FormatOptions {
  // Mantissas without a point (the last d digits are the fraction, leading
  // zeros dropped or added), an all-blank field for zero, points with the
  // zeros the value does not need dropped (".55"); azimuths with a leading
  // zero or a plus sign.
  bool implied_decimals = false;
  // Exponent forms: E, e, D or d with or without a sign and leading zeros,
  // mantissas with or without a point, the sign-exponent form (1.25-3), a
  // leading plus sign.
  bool exponents = false;
  // Blanks between the characters of a field and fields placed anywhere in
  // their columns; an all-blank field for zero.
  bool inner_blanks = false;
  bool crlf = false;  // CR LF line ends
  // Skipped lines with text, digits, field-like numbers, tabs, a carriage
  // return inside the line, empty and very long lines; text and digits in
  // every column of a read line that no field covers.
  bool noisy_skipped = false;
  bool extra_lines = false;  // additional lines after the last block, the last without a line end
  // Earlier blocks carry other values for everything a later block
  // overwrites (wave, thet0, thet, jphi, the no-aerosol and aerosol optical
  // thicknesses of wind indices 1-3, rgss/sigmas/rgsb/sigmab, the mode
  // properties of points 2-5 and of bands 1-6); the blocks read last carry
  // the true values.
  bool decoys = false;
};

// Every option on.
FormatOptions all_forms();

// Lines of a table file that the reader consumes (the whole file unless
// extra_lines is set).
constexpr int kSmallFileLines = 89593;  // 7 no-aerosol blocks of 599 lines, 140 aerosol blocks of 610
constexpr int kBigFileLines = 106750;   // 175 aerosol blocks of 610 lines

// Fills `truth` with exactly the tables a correct reader loads from the files
// that write_table_files() writes for the same seed (every value already
// rounded to its decimal field and converted to float as the reader does).
// `truth` must be zero on entry; slots the reader never writes stay zero.
void model_tables(ocean::Tables& truth, uint32_t seed);

// The complete text of one table file: the small-mode file (big = false) or
// the big-mode file of wind index iws (1..4). Same arguments, same bytes.
std::string table_file_text(bool big, int iws, uint32_t seed, const FormatOptions& format);

// Writes the eight table files for `seed` into dir (which must exist). Each
// file is written under a temporary name and renamed into place, so an
// existing file (or hard link) of the same name is replaced, never written
// through. Returns false and a message on an I/O failure.
bool write_table_files(const std::string& dir, uint32_t seed, const FormatOptions& format, std::string& message);

// Writes text to path under a temporary name renamed into place, so that an
// existing file (or hard link) of that name is replaced, never written
// through. Returns false and a message on an I/O failure.
bool replace_file(const std::string& path, const std::string& text, std::string& message);

// A simulated observation for the tables of `seed`: the geometry 35.5, 30.0,
// 12.25, 0.0 with the wind (3, 4), and the reflectances of a mixture of small
// mode 2 and big mode 3 (small-mode weighting 0.6) at an optical thickness of
// 0.35 at 0.55 um, computed from the same model as the tables (not from the
// tables), as the text of an ocean_input.csv file.
std::string observation_text(uint32_t seed);

// Writes observation_text(seed) to path as replace_file does.
bool write_observation_file(const std::string& path, uint32_t seed, std::string& message);

}  // namespace tablegen
