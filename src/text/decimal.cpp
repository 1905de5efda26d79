#include "text/decimal.h"

#include <charconv>
#include <limits>

namespace ocean {

namespace {

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool is_sign(char c) { return c == '+' || c == '-'; }
bool is_exponent_letter(char c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }

// The non-blank characters of a text, in order, with their offsets.
class Chars {
 public:
  explicit Chars(std::string_view text) : s_(text.data()), end_(static_cast<int>(text.size())) { skip_blanks(); }
  bool done() const { return i_ >= end_; }
  char peek() const { return s_[i_]; }
  void next() {
    last_ = i_;
    ++i_;
    skip_blanks();
  }
  int offset() const { return i_; }  // of peek()
  // Where a number that needs more characters stopped: the character that
  // cannot continue it, or the last one taken when the text ends.
  int stop() const { return done() ? last_ : i_; }

 private:
  void skip_blanks() {
    while (i_ < end_ && s_[i_] == ' ') ++i_;
  }
  const char* s_;
  int i_ = 0;
  int end_;
  int last_ = 0;
};

// Decimal exponents are held saturated at this magnitude: far beyond the
// float range for any number of mantissa digits a text can hold here, so the
// rounded value (zero or infinity) is the same as with the exact exponent.
constexpr int kExponentLimit = 100000000;

// Significant digits kept of a mantissa. The exact decimal value of a
// midpoint between two adjacent floats, (2k+1) * 2^(e-1) with 2k+1 < 2^25 and
// e - 1 >= -150, has at most log10(2^25 * 5^150) + 1, i.e. 113, significant
// digits.
constexpr int kKeptDigits = 120;

// Powers of ten exactly representable in float: 10^k = 2^k * 5^k with
// 5^10 = 9765625 < 2^24.
constexpr float kExactPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

}  // namespace

DecimalStatus read_decimal(std::string_view text, int implied_decimals, float& value) {
  Chars f(text);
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
  if (mantissa_digits == 0) return {false, f.stop()};
  const int fraction = point ? after_point : implied_decimals;

  // Exponent: a letter and an optionally signed integer, or a sign and digits.
  long long exponent = 0;
  if (!f.done()) {
    const char c = f.peek();
    if (!is_exponent_letter(c) && !is_sign(c)) return {false, f.offset()};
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
    if (exponent_digits == 0) return {false, f.stop()};
    if (!f.done()) return {false, f.offset()};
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

DecimalStatus read_decimal_int(std::string_view text, int32_t& value) {
  Chars f(text);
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
      return {false, f.offset()};
    ++count;
    f.next();
  }
  if (count == 0) return {false, f.stop()};
  if (!f.done()) return {false, f.offset()};
  value = static_cast<int32_t>(negative ? m : -m);
  return {};
}

}  // namespace ocean
