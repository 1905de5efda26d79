#include "lut/field.h"

#include <charconv>
#include <limits>

namespace ocean::field_detail {

namespace {

bool is_sign(char c) { return c == '+' || c == '-'; }
bool is_exponent_letter(char c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }

// The non-blank characters of a field, in order, with their columns.
class FieldChars {
 public:
  FieldChars(std::string_view line, int first, int last)
      : s_(line.data()), i_(first - 1), end_(last < static_cast<int>(line.size()) ? last : static_cast<int>(line.size())) {
    skip_blanks();
  }
  bool done() const { return i_ >= end_; }
  char peek() const { return s_[i_]; }
  void next() {
    last_column_ = i_ + 1;
    ++i_;
    skip_blanks();
  }
  int column() const { return i_ + 1; }               // column of peek()
  int last_column() const { return last_column_; }    // column of the last character taken
  // Where a number that needs more characters stopped: the character that
  // cannot continue it, or the last one taken when the field ends.
  int stop_column() const { return done() ? last_column_ : column(); }

 private:
  void skip_blanks() {
    while (i_ < end_ && s_[i_] == ' ') ++i_;
  }
  const char* s_;
  int i_;
  int end_;
  int last_column_ = 0;
};

// Decimal exponents are held saturated at this magnitude: far beyond the
// float range for any number of mantissa digits a line can hold, so the
// rounded value (zero or infinity) is the same as with the exact exponent.
constexpr int kExponentLimit = 100000000;

// Significant digits kept of a mantissa. The exact decimal value of a
// midpoint between two adjacent floats, (2k+1) * 2^(e-1) with 2k+1 < 2^25 and
// e - 1 >= -150, has at most log10(2^25 * 5^150) + 1, i.e. 113, significant
// digits.
constexpr int kKeptDigits = 120;

}  // namespace

FieldStatus read_real_general(std::string_view line, int first, int last, int decimals, float& value) {
  FieldChars f(line, first, last);
  if (f.done()) {
    value = 0.0f;
    return {};
  }
  bool negative = false;
  if (is_sign(f.peek())) {
    negative = f.peek() == '-';
    f.next();
  }

  // Mantissa: its significant digits (leading zeros dropped; beyond
  // kKeptDigits only whether any is nonzero is kept, see below), how many
  // were dropped at the end, and the number of digits after the point.
  char digits[kKeptDigits + 1 + 24];
  int kept = 0;
  int dropped = 0;
  bool dropped_nonzero = false;
  int mantissa_digits = 0;
  int after_point = 0;
  bool point = false;
  while (!f.done()) {
    const char c = f.peek();
    if (is_digit(c)) {
      if (kept < kKeptDigits) {
        if (kept > 0 || c != '0') digits[kept++] = c;
      } else {
        ++dropped;
        dropped_nonzero |= c != '0';
      }
      ++mantissa_digits;
      if (point) ++after_point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    f.next();
  }
  if (mantissa_digits == 0) return {false, f.stop_column()};
  const int fraction = point ? after_point : decimals;

  // Exponent: a letter and an optionally signed integer, or a sign and digits.
  long long exponent = 0;
  if (!f.done()) {
    const char c = f.peek();
    if (!is_exponent_letter(c) && !is_sign(c)) return {false, f.column()};
    if (is_exponent_letter(c)) f.next();
    bool exponent_negative = false;
    if (!f.done() && is_sign(f.peek())) {
      exponent_negative = f.peek() == '-';
      f.next();
    }
    int exponent_digits = 0;
    while (!f.done() && is_digit(f.peek())) {
      if (exponent < kExponentLimit) exponent = exponent * 10 + (f.peek() - '0');
      ++exponent_digits;
      f.next();
    }
    if (exponent_digits == 0) return {false, f.stop_column()};
    if (!f.done()) return {false, f.column()};
    if (exponent_negative) exponent = -exponent;
  }

  // value = digits * 10^e10
  long long e10 = exponent - fraction + dropped;
  if (kept == 0) {
    value = negative ? -0.0f : 0.0f;
    return {};
  }
  if (dropped_nonzero) {
    // The value lies strictly between D * 10^e10 and (D + 1) * 10^e10 for the
    // kept digits D. No rounding boundary of float lies strictly inside (a
    // midpoint between two floats has fewer significant digits than D), so
    // the digit string D1 at 10^(e10 - 1), also strictly inside, rounds the
    // same.
    digits[kept++] = '1';
    --e10;
  }
  // The value lies in [10^(magnitude - 1), 10^magnitude).
  const long long magnitude = kept + e10;
  if (kept <= 8 && e10 >= -10 && e10 <= 10) {
    uint32_t m = 0;
    for (int k = 0; k < kept; ++k) m = m * 10 + static_cast<uint32_t>(digits[k] - '0');
    if (m < (uint32_t{1} << 24)) {
      // Both operands exact: one correctly rounded operation.
      const float v = e10 < 0 ? static_cast<float>(m) / kExactPow10[-e10] : static_cast<float>(m) * kExactPow10[e10];
      value = negative ? -v : v;
      return {};
    }
  }
  char* end = digits + kept;
  *end++ = 'e';
  end = std::to_chars(end, digits + sizeof digits, e10).ptr;
  float v = 0.0f;
  const auto r = std::from_chars(digits, end, v, std::chars_format::scientific);
  if (r.ec == std::errc::result_out_of_range) v = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  value = negative ? -v : v;
  return {};
}

FieldStatus read_int_general(std::string_view line, int first, int last, int32_t& value) {
  FieldChars f(line, first, last);
  if (f.done()) {
    value = 0;
    return {};
  }
  bool negative = false;
  if (is_sign(f.peek())) {
    negative = f.peek() == '-';
    f.next();
  }
  // Accumulated as a negative number, whose range includes -2^31.
  int64_t m = 0;
  int count = 0;
  while (!f.done() && is_digit(f.peek())) {
    m = m * 10 - (f.peek() - '0');
    if (m < std::numeric_limits<int32_t>::min() || (!negative && m == std::numeric_limits<int32_t>::min()))
      return {false, f.column()};
    ++count;
    f.next();
  }
  if (count == 0) return {false, f.stop_column()};
  if (!f.done()) return {false, f.column()};
  value = static_cast<int32_t>(negative ? m : -m);
  return {};
}

}  // namespace ocean::field_detail
