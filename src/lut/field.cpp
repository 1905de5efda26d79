// The field reader: a scalar reader of the common plain form, one of the
// plain form in a 16-byte view (SSE2), and rows and groups of fields of one
// fixed-point shape read together. Every other form goes to the decimal
// grammar, which gives the same result for the plain forms too.
#include "lut/field.h"

#include <cstring>

#include "text/decimal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ocean {

namespace {

// Powers of ten exactly representable in float: 10^k = 2^k * 5^k with
// 5^10 = 9765625 < 2^24.
constexpr float kExactPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Columns first..last of line, as far as the line goes.
std::string_view field_text(std::string_view line, int first, int last) {
  const std::size_t size = line.size();
  const std::size_t from = first - 1 < static_cast<int>(size) ? static_cast<std::size_t>(first - 1) : size;
  const std::size_t to = last < static_cast<int>(size) ? static_cast<std::size_t>(last) : size;
  return line.substr(from, to > from ? to - from : 0);
}

FieldStatus read_real_general(std::string_view line, int first, int last, int decimals, float& value) {
  const DecimalStatus s = read_decimal(field_text(line, first, last), decimals, value);
  return s.ok ? FieldStatus{} : FieldStatus{false, first + s.stop};
}

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The number written by a word of 8 digit values (0..9, one per byte, the
// first byte most significant): pairs, then quadruples, then all eight are
// summed by one multiplication each (Lemire, "Faster parsing of 8-digit
// integers").
uint32_t eight_digits(uint64_t word) {
  word = (word * 2561) >> 8;
  word = ((word & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return static_cast<uint32_t>(((word & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
}

// The 8-byte word of the digit values of a mantissa whose last digit is at
// s[last] and whose point, if any, is at s[point] (point < 0: none): the 8
// bytes ending at the last digit, with a point among them squeezed out by
// taking the bytes before it from one byte further back, masked to the
// `digits` digit bytes at the end.
uint64_t digit_word_mask(int last, int point, int digits, uint64_t& squeeze) {
  const int q = point - (last - 7);  // the point's byte in the word
  squeeze = point >= 0 && point < last && q >= 0 ? ~uint64_t{0} >> (8 * (7 - q)) : 0;
  return 0x0F0F0F0F0F0F0F0Full & (~uint64_t{0} << (8 * (8 - digits)));
}
uint64_t digit_word(const char* s, int last, uint64_t squeeze, uint64_t mask) {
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
#ifdef __OPTIMIZE__  // an unoptimised build warns that it ignores the annotation
#pragma GCC unroll 4
#endif
  for (int k = 0; k < 4 && k < n; ++k) out[k * stride] = q[k];
}
#endif

}  // namespace

// The common form of the table files, [blanks][sign]digits[.digits][blanks],
// is read here. With a mantissa m < 2^24 and at most 10 fraction digits f,
// both m and 10^f are exact floats, so m / 10^f is a single correctly rounded
// division: the nearest float to the decimal value.
FieldStatus read_real_field(std::string_view line, int first, int last, int decimals, float& value) {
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

FieldStatus read_int_field(std::string_view line, int first, int last, int32_t& value) {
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
  const DecimalStatus d = read_decimal_int(field_text(line, first, last), value);
  return d.ok ? FieldStatus{} : FieldStatus{false, first + d.stop};
}

namespace {

// The plain form, recognised in one 16-byte view of the field (SSE2), with
// its mantissa digits gathered into one word of 8 digit bytes. Other forms and
// wider fields go to read_real_field.
[[gnu::always_inline]] inline FieldStatus padded_field(std::string_view line, int first, int last, int decimals,
                                                       float& value) {
#ifdef OCEAN_FIELD_SSE2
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
// A row of `count` fields of W columns at s, when all have the plain shape of
// the first.
template <int W>
bool plain_row(const char* s, int count, int decimals, float* out, std::ptrdiff_t stride) {
  PlainShape<W> shape;
  if (!shape.take(s, decimals)) return false;
  unsigned differ = 0;
  for (int j = 1; j < count; ++j) differ |= shape.differs(s + j * W);
  if (differ != 0) return false;
  const auto m = [&](int j) { return j < count ? shape.mantissa(s + j * W) : 0; };
  for (int g = 0; g < count; g += 4)
    store_quotients(_mm_setr_epi32(m(g), m(g + 1), m(g + 2), m(g + 3)), shape.divisor, count - g, out + g * stride,
                    stride);
  return true;
}

// The fields of a group of rows of W or W + 1 columns (checked by the
// caller, at most kMaxGroupFields), when all have the plain shape of the
// first.
constexpr int kMaxGroupFields = 64;

template <int W>
bool plain_group(std::span<const FieldRow> rows, int decimals, float* out, std::ptrdiff_t stride) {
  PlainShape<W> shape;
  if (!shape.take(rows[0].line.data() + (rows[0].first - 1), decimals)) return false;
  // The fields of W + 1 columns from their second column on.
  const char* field[kMaxGroupFields + 3];
  unsigned wide_lead = 0;
  int n = 0;
  for (const FieldRow& r : rows) {
    const int wider = r.width - W;
    const char* s = r.line.data() + (r.first - 1);
    for (int j = 0; j < r.count; ++j, s += r.width) {
      wide_lead |= static_cast<unsigned>(wider & (s[0] != ' '));
      field[n++] = s + wider;
    }
  }
  unsigned differ = wide_lead;
  for (int k = 1; k < n; ++k) differ |= shape.differs(field[k]);
  if (differ != 0) return false;
  field[n] = field[n + 1] = field[n + 2] = field[0];
  alignas(16) float q[kMaxGroupFields + 3];
  const __m128 divisor = _mm_set1_ps(shape.divisor);
  for (int g = 0; g < n; g += 4) {
    const __m128i m = _mm_setr_epi32(shape.mantissa(field[g]), shape.mantissa(field[g + 1]),
                                     shape.mantissa(field[g + 2]), shape.mantissa(field[g + 3]));
    _mm_store_ps(q + g, _mm_div_ps(_mm_cvtepi32_ps(m), divisor));
  }
  for (int k = 0; k < n; ++k) out[k * stride] = q[k];
  return true;
}

// The group of the reflectance records of the table files, unrolled: two rows
// of 7 fields of 10 columns and one of 2 fields of 11 columns, all three from
// the same column (a, b and c point there).
constexpr bool is_record_group(std::span<const FieldRow> rows) {
  return rows.size() == 3 && rows[0].width == 10 && rows[0].count == 7 && rows[1].width == 10 &&
         rows[1].count == 7 && rows[2].width == 11 && rows[2].count == 2 && rows[1].first == rows[0].first &&
         rows[2].first == rows[0].first;
}

bool plain_record(const char* a, const char* b, const char* c, int decimals, float* out, std::ptrdiff_t stride) {
  PlainShape<10> shape;
  if (!shape.take(a, decimals)) return false;
  unsigned differ = shape.differs_wider(c) | shape.differs_wider(c + 11);
#pragma GCC unroll 8
  for (int k = 0; k < 7; ++k) differ |= (k > 0 ? shape.differs(a + 10 * k) : 0) | shape.differs(b + 10 * k);
  if (differ) return false;
  const auto m = [&](int k) {
    return shape.mantissa(k < 7 ? a + 10 * k : k < 14 ? b + 10 * (k - 7) : c + 1 + 11 * (k - 14));
  };
#pragma GCC unroll 4
  for (int g = 0; g < 16; g += 4)
    store_quotients(_mm_setr_epi32(m(g), m(g + 1), m(g + 2), m(g + 3)), shape.divisor, 4, out + g * stride, stride);
  return true;
}

// plain_row and plain_group by the width of the first field (3..16).
using PlainRow = bool (*)(const char*, int, int, float*, std::ptrdiff_t);
using PlainGroup = bool (*)(std::span<const FieldRow>, int, float*, std::ptrdiff_t);
constexpr int kMinPlainWidth = 3, kMaxPlainWidth = 16;
constexpr PlainRow kPlainRow[] = {plain_row<3>,  plain_row<4>,  plain_row<5>,  plain_row<6>,  plain_row<7>,
                                  plain_row<8>,  plain_row<9>,  plain_row<10>, plain_row<11>, plain_row<12>,
                                  plain_row<13>, plain_row<14>, plain_row<15>, plain_row<16>};
constexpr PlainGroup kPlainGroup[] = {plain_group<3>,  plain_group<4>,  plain_group<5>,  plain_group<6>,
                                      plain_group<7>,  plain_group<8>,  plain_group<9>,  plain_group<10>,
                                      plain_group<11>, plain_group<12>, plain_group<13>, plain_group<14>,
                                      plain_group<15>, plain_group<16>};
#endif

}  // namespace

FieldStatus read_real_field_padded(std::string_view line, int first, int last, int decimals, float& value) {
  return padded_field(line, first, last, decimals, value);
}

FieldStatus read_real_row_padded(std::string_view line, int first, int width, int count, int decimals, float* out,
                                 std::ptrdiff_t stride) {
#ifdef OCEAN_FIELD_SSE2
  // The whole row within the line: only then is a pointer into it formed.
  if (first >= 1 && count >= 1 && width >= kMinPlainWidth && width <= kMaxPlainWidth &&
      static_cast<int>(line.size()) >= first - 1 + width * count) {
    const char* s = line.data() + (first - 1);
    if (kPlainRow[width - kMinPlainWidth](s, count, decimals, out, stride)) return {};
  }
#endif
  for (int j = 0; j < count; ++j) {
    const int a = first + j * width;
    const FieldStatus st = padded_field(line, a, a + width - 1, decimals, out[j * stride]);
    if (!st.ok) return st;
  }
  return {};
}

bool read_plain_rows_padded(std::span<const FieldRow> rows, int decimals, float* out, std::ptrdiff_t stride) {
#ifdef OCEAN_FIELD_SSE2
  // Only rows that lie within their lines: then pointers into them are formed.
  const auto within = [](const FieldRow& r) {
    return r.first >= 1 && r.count >= 1 && static_cast<int>(r.line.size()) >= r.first - 1 + r.width * r.count;
  };
  if (is_record_group(rows)) {
    if (!within(rows[0]) || !within(rows[1]) || !within(rows[2])) return false;
    const int at = rows[0].first - 1;
    return plain_record(rows[0].line.data() + at, rows[1].line.data() + at, rows[2].line.data() + at, decimals, out,
                        stride);
  }
  if (rows.empty()) return true;
  const int width = rows[0].width;
  if (width < kMinPlainWidth || width > kMaxPlainWidth) return false;
  int total = 0;
  for (const FieldRow& r : rows) {
    if (!within(r) || (r.width != width && r.width != width + 1)) return false;
    total += r.count;
  }
  if (total > kMaxGroupFields) return false;
  return kPlainGroup[width - kMinPlainWidth](rows, decimals, out, stride);
#else
  (void)rows, (void)decimals, (void)out, (void)stride;
  return false;
#endif
}

}  // namespace ocean
