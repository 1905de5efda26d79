// Fixed-column fields of the table files: pure parsing of one line's text.
//
// `line` is one line without its line end (no LF; a CR just before the LF is
// part of the line end and not of the line). Columns count from 1 at the first
// character. Columns first..last (inclusive) form the field; columns beyond
// the end of the line are blanks, blanks anywhere in the field are ignored, and
// an all-blank field reads as zero.
//
// Real field with `decimals` implied decimals: an optional sign, a mantissa of
// digits with at most one point, and an optional exponent, which is E, e, D or
// d followed by an optionally signed integer, or a sign followed by digits
// right after the mantissa (1.25-3 is 1.25e-3). A mantissa with a point is
// taken as written; one without a point has its last `decimals` digits as the
// fraction, with leading zeros implied when it has fewer ('5' with 3 decimals
// is 0.005). The value is mantissa * 10^exponent rounded once to the nearest
// float; a magnitude beyond the float range gives infinity, one below half the
// least subnormal gives zero (keeping the sign).
//
// Integer field: an optional sign and decimal digits, within the int32 range.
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

#include <cstdint>
#include <string_view>

namespace ocean {

// Outcome of reading one field; on failure, the offending column (1-based).
struct FieldStatus {
  bool ok = true;
  int column = 0;
};

FieldStatus read_real_field(std::string_view line, int first, int last, int decimals, float& value);
FieldStatus read_int_field(std::string_view line, int first, int last, int32_t& value);

namespace field_detail {

// The general readers: every form above.
FieldStatus read_real_general(std::string_view line, int first, int last, int decimals, float& value);
FieldStatus read_int_general(std::string_view line, int first, int last, int32_t& value);

// Powers of ten exactly representable in float: 10^k = 2^k * 5^k with
// 5^10 = 9765625 < 2^24.
inline constexpr float kExactPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace field_detail

// The common form of the table files, [blanks][sign]digits[.digits][blanks],
// is read here. With a mantissa m < 2^24 and at most 10 fraction digits f,
// both m and 10^f are exact floats, so m / 10^f is a single correctly rounded
// division: the nearest float to the decimal value. Everything else goes to
// the general reader, which gives the same result for these forms too.
inline FieldStatus read_real_field(std::string_view line, int first, int last, int decimals, float& value) {
  using namespace field_detail;
  const char* s = line.data();
  const int end = last < static_cast<int>(line.size()) ? last : static_cast<int>(line.size());
  int i = first - 1;
  while (i < end && s[i] == ' ') ++i;
  if (i >= end) {
    value = 0.0f;
    return {};
  }
  const bool negative = s[i] == '-';
  i += (s[i] == '-' || s[i] == '+');
  const int start = i;
  uint64_t m = 0;
  while (i < end && is_digit(s[i])) m = m * 10 + static_cast<unsigned>(s[i++] - '0');
  int digits = i - start;
  int fraction = decimals;
  if (i < end && s[i] == '.') {
    const int point = ++i;
    while (i < end && is_digit(s[i])) m = m * 10 + static_cast<unsigned>(s[i++] - '0');
    fraction = i - point;
    digits += fraction;
  }
  while (i < end && s[i] == ' ') ++i;
  if (i == end && digits > 0 && digits <= 19 && m < (uint64_t{1} << 24) && fraction >= 0 && fraction <= 10) {
    const float v = static_cast<float>(static_cast<uint32_t>(m)) / kExactPow10[fraction];
    value = negative ? -v : v;
    return {};
  }
  return read_real_general(line, first, last, decimals, value);
}

inline FieldStatus read_int_field(std::string_view line, int first, int last, int32_t& value) {
  using namespace field_detail;
  const char* s = line.data();
  const int end = last < static_cast<int>(line.size()) ? last : static_cast<int>(line.size());
  int i = first - 1;
  while (i < end && s[i] == ' ') ++i;
  if (i >= end) {
    value = 0;
    return {};
  }
  const bool negative = s[i] == '-';
  i += (s[i] == '-' || s[i] == '+');
  const int start = i;
  int32_t m = 0;
  while (i < end && i - start < 9 && is_digit(s[i])) m = m * 10 + (s[i++] - '0');
  const int digits = i - start;
  while (i < end && s[i] == ' ') ++i;
  if (i == end && digits > 0) {
    value = negative ? -m : m;
    return {};
  }
  return read_int_general(line, first, last, value);
}

}  // namespace ocean
