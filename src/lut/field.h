// Fixed-column fields of the table files: pure parsing of one line's text.
//
// `line` is one line without its line end (no LF; a CR just before the LF is
// part of the line end and not of the line). Columns count from 1 at the first
// character. Columns first..last (inclusive) form the field; columns beyond
// the end of the line are blanks, blanks anywhere in the field are ignored, and
// an all-blank field reads as zero.
//
// Real field with `decimals` implied decimals, integer field: the numbers of
// text/decimal.h (a mantissa without a point has its last `decimals` digits
// as the fraction).
//
// A field that is not one of these forms is a read error: a character that
// cannot stand where it stands (a letter other than the exponent letters, a
// second point, a point or exponent in an integer field, a sign inside the
// digits, a tab, a comma, a CR), a mantissa without a digit (a lone sign or
// point, 'E5'), an exponent letter or sign without digits after it, or an
// integer beyond the int32 range. The status then names the column where the
// field stopped being a number: the offending character, or for a field that
// ends too early its last non-blank character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ocean {

// Outcome of reading one field; on failure, the offending column (1-based).
struct FieldStatus {
  bool ok = true;
  int column = 0;
};

FieldStatus read_real_field(std::string_view line, int first, int last, int decimals, float& value);
FieldStatus read_int_field(std::string_view line, int first, int last, int32_t& value);

// Readers for lines held in a padded buffer: around every field that starts
// within its line (first <= line.size()), the kFieldPaddingBefore bytes
// before it and the kFieldPaddingAfter bytes from it on must be readable,
// whatever they hold. They give exactly what read_real_field gives, faster
// for the plain fixed-point form of the table files.
inline constexpr std::size_t kFieldPaddingBefore = 8;
inline constexpr std::size_t kFieldPaddingAfter = 16;

FieldStatus read_real_field_padded(std::string_view line, int first, int last, int decimals, float& value);

// `count` adjacent real fields of `width` columns, the first at column
// `first`, each with `decimals` implied decimals, to out[0], out[stride], ...,
// out[(count - 1) * stride]. Stops at the first field that cannot be read and
// returns its status.
FieldStatus read_real_row_padded(std::string_view line, int first, int width, int count, int decimals, float* out,
                                 std::ptrdiff_t stride);

// One row of a group of fields: `count` adjacent fields of `width` columns
// from column `first` of `line`.
struct FieldRow {
  std::string_view line;
  int first = 1;
  int width = 1;
  int count = 0;
};

// The fields of a group of rows, in order, to out[0], out[stride], ..., read
// in one go when every field has the plain fixed-point shape of the first
// field of the first row (the same blanks, point and digit columns; a field
// one column wider may have one more leading blank) and lies within its
// line: true. False, with nothing stored, for any other group; its rows are
// then read with read_real_row_padded, which also finds a bad field.
bool read_plain_rows_padded(std::span<const FieldRow> rows, int decimals, float* out, std::ptrdiff_t stride);

}  // namespace ocean
