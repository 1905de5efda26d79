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
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ocean {

// Outcome of reading one field; on failure, the offending column (1-based).
struct FieldStatus {
  bool ok = true;
  int column = 0;
};

FieldStatus read_real_field(std::string_view line, int first, int last, int decimals, float& value);
FieldStatus read_int_field(std::string_view line, int first, int last, int32_t& value);

// The same as read_real_field, for a line held in a padded buffer: when the
// field starts within the line (first <= line.size()), the 8 bytes before
// column `first` and the 16 bytes from it on must be readable, whatever they
// hold.
FieldStatus read_real_field_padded(std::string_view line, int first, int last, int decimals, float& value);

namespace field_detail {

// The general readers: every form above.
FieldStatus read_real_general(std::string_view line, int first, int last, int decimals, float& value);
FieldStatus read_int_general(std::string_view line, int first, int last, int32_t& value);

// Powers of ten exactly representable in float: 10^k = 2^k * 5^k with
// 5^10 = 9765625 < 2^24.
inline constexpr float kExactPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The number written by a word of 8 digit values (0..9, one per byte, the
// first byte most significant): pairs, then quadruples, then all eight are
// summed by one multiplication each (Lemire, "Faster parsing of 8-digit
// integers").
inline uint32_t eight_digits(uint64_t word) {
  word = (word * 2561) >> 8;
  word = ((word & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return static_cast<uint32_t>(((word & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
}

// The 8-byte word of the digit values of a mantissa whose last digit is at
// s[last] and whose point, if any, is at s[point] (point < 0: none): the 8
// bytes ending at the last digit, with a point among them squeezed out by
// taking the bytes before it from one byte further back, masked to the
// `digits` digit bytes at the end.
inline uint64_t digit_word_mask(int last, int point, int digits, uint64_t& squeeze) {
  const int q = point - (last - 7);  // the point's byte in the word
  squeeze = point >= 0 && point < last && q >= 0 ? ~uint64_t{0} >> (8 * (7 - q)) : 0;
  return 0x0F0F0F0F0F0F0F0Full & (~uint64_t{0} << (8 * (8 - digits)));
}
inline uint64_t digit_word(const char* s, int last, uint64_t squeeze, uint64_t mask) {
  return ((load64(s + last - 8) & squeeze) | (load64(s + last - 7) & ~squeeze)) & mask;
}

#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define OCEAN_FIELD_SSE2 1
// Blank, digit and point lanes of 16 bytes, one bit per byte.
struct Lanes {
  unsigned blank, digit, point;
};
// All ones in the lanes that hold a decimal digit.
[[gnu::always_inline]] inline __m128i is_digit(__m128i v) {
  const __m128i dv = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  return _mm_cmpeq_epi8(_mm_min_epu8(dv, _mm_set1_epi8(9)), dv);
}
[[gnu::always_inline]] inline Lanes classify(const char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))),
          static_cast<unsigned>(_mm_movemask_epi8(is_digit(v))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))))};
}
#endif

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

// The plain form, recognised in one 16-byte view of the field (SSE2), with
// its mantissa digits gathered into one word of 8 digit bytes. Other forms and
// wider fields go to read_real_field.
[[gnu::always_inline]] inline FieldStatus read_real_field_padded(std::string_view line, int first, int last, int decimals,
                                                                 float& value) {
#ifdef OCEAN_FIELD_SSE2
  using namespace field_detail;
  const int size = static_cast<int>(line.size());
  const int width = last - first + 1;
  if (first > size) {
    value = 0.0f;
    return {};
  }
  if (first >= 1 && width >= 1 && width <= 16 && decimals >= 0 && decimals <= 10) {
    const char* s = line.data() + (first - 1);
    const int n = size - (first - 1) < width ? size - (first - 1) : width;  // columns within the line, >= 1
    const Lanes c = classify(s);
    const unsigned nonblank = ~c.blank & ((1u << n) - 1u);
    if (nonblank == 0) {
      value = 0.0f;
      return {};
    }
    const unsigned digit = c.digit & nonblank;
    const int a = __builtin_ctz(nonblank);       // first non-blank lane
    const int z = 31 - __builtin_clz(nonblank);  // last non-blank lane
    const unsigned run = nonblank >> a;
    if (digit != 0 && (run & (run + 1)) == 0) {
      // Contiguous; the other characters may be a sign in front and one point.
      unsigned other = nonblank & ~digit;
      bool negative = false;
      int sign = 0;
      int point = -1;
      if ((other >> a & 1u) && (s[a] == '-' || s[a] == '+')) {
        negative = s[a] == '-';
        sign = 1;
        other &= other - 1;
      }
      if (other != 0) {
        point = __builtin_ctz(other);
        other &= other - 1;
      }
      if (other == 0 && (point < 0 || s[point] == '.')) {
        const int digits = z - a + 1 - sign - (point >= 0);
        if (digits <= 8) {
          const int last_digit = point == z ? z - 1 : z;
          uint64_t squeeze;
          const uint64_t mask = digit_word_mask(last_digit, point, digits, squeeze);
          const uint32_t m = eight_digits(digit_word(s, last_digit, squeeze, mask));
          if (m < (uint32_t{1} << 24)) {
            const float f = static_cast<float>(m) / kExactPow10[point >= 0 ? z - point : decimals];
            value = negative ? -f : f;
            return {};
          }
        }
      }
    }
  }
#endif
  return read_real_field(line, first, last, decimals, value);
}

#ifdef OCEAN_FIELD_SSE2
namespace field_detail {

// The files write a row of values in one fixed-point shape: the same leading
// blanks, the point in the same column of every field, and digits in all
// other columns. The shape of a field of W columns, taken from one field of a
// padded line: unsigned, at most 7 digits (so below 10^7 < 2^24), with or
// without a point but not ending in one. Another field has the shape if it
// holds a digit where the first holds one and the same character elsewhere;
// its mantissa is then gathered with the squeeze and the mask of the first
// and divided by the same power of ten. A field of W + 1 columns has the
// shape if its first column is blank and the rest has it (the shape begins
// with at least two blanks).
template <int W>
struct PlainShape {
  static_assert(W >= 3 && W <= 16);
  static constexpr unsigned all = (1u << W) - 1u;
  __m128i chars, digits;
  uint64_t squeeze, mask;
  float divisor;

  // The shape of the field at s; false when it is not one.
  [[gnu::always_inline]] bool take(const char* s, int decimals) {
    const Lanes c = classify(s);
    const unsigned blank = c.blank & all, digit = c.digit & all, point = c.point & all;
    const int n = W - __builtin_ctz(~blank) - (point != 0);  // digits, the blanks being a prefix
    if (((blank | digit | point) ^ all) | (blank & (blank + 1)) | (point & (point - 1)) | (point >> (W - 1)) ||
        n < 1 || n > 7 || decimals < 0 || decimals > 10)
      return false;
    const int p = point ? __builtin_ctz(point) : -1;
    mask = digit_word_mask(W - 1, p, n, squeeze);
    divisor = kExactPow10[p >= 0 ? W - 1 - p : decimals];
    chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    digits = is_digit(chars);
    return true;
  }
  // Nonzero when the field at f has another shape.
  [[gnu::always_inline]] unsigned differs(const char* f) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    const __m128i same = _mm_or_si128(_mm_and_si128(is_digit(v), digits), _mm_cmpeq_epi8(v, chars));
    return ~static_cast<unsigned>(_mm_movemask_epi8(same)) & all;
  }
  // The same for a field of W + 1 columns at f.
  [[gnu::always_inline]] unsigned differs_wider(const char* f) const { return (f[0] != ' ') | differs(f + 1); }
  // The mantissa of a field of this shape at f.
  [[gnu::always_inline]] int mantissa(const char* f) const { return static_cast<int>(eight_digits(digit_word(f, W - 1, squeeze, mask))); }
};

// Quotients of four mantissas by the divisor of a shape, correctly rounded in
// each lane (both operands are exact floats), to out[0], out[stride], ...
// (the first n of them).
[[gnu::always_inline]] inline void store_quotients(__m128i m, float divisor, int n, float* out, std::ptrdiff_t stride) {
  alignas(16) float q[4];
  _mm_store_ps(q, _mm_div_ps(_mm_cvtepi32_ps(m), _mm_set1_ps(divisor)));
  for (int k = 0; k < 4 && k < n; ++k) out[k * stride] = q[k];
}

}  // namespace field_detail
#endif

// K adjacent real fields of width W, the first at column `first`, each with
// `decimals` implied decimals, to out[0], out[stride], ..., out[(K-1) *
// stride], in a padded line as for read_real_field_padded. Stops at the first
// field that cannot be read and returns its status. A row whose fields all
// have the plain shape of the first is read as such, the others field by
// field.
template <int W, int K>
[[gnu::always_inline]] inline FieldStatus read_real_row_padded(std::string_view line, int first, int decimals, float* out,
                                                               std::ptrdiff_t stride) {
  static_assert(W >= 1 && W <= 16 && K >= 1);
#ifdef OCEAN_FIELD_SSE2
  using namespace field_detail;
  if constexpr (W >= 3) {
    PlainShape<W> shape;
    const char* s = line.data() + (first - 1);
    if (first >= 1 && static_cast<int>(line.size()) >= first - 1 + W * K && shape.take(s, decimals)) {
      unsigned differ = 0;
#pragma GCC unroll 16
      for (int j = 1; j < K; ++j) differ |= shape.differs(s + j * W);
      if (differ == 0) {
        const auto m = [&](int j) { return j < K ? shape.mantissa(s + j * W) : 0; };
#pragma GCC unroll 4
        for (int g = 0; g < K; g += 4)
          store_quotients(_mm_setr_epi32(m(g), m(g + 1), m(g + 2), m(g + 3)), shape.divisor, K - g, out + g * stride,
                          stride);
        return {};
      }
    }
  }
#endif
  for (int j = 0; j < K; ++j) {
    const int a = first + j * W;
    const FieldStatus st = read_real_field_padded(line, a, a + W - 1, decimals, out[j * stride]);
    if (!st.ok) return st;
  }
  return {};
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
