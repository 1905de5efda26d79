// The fixed-column field reader: every entry point (plain, padded, general,
// integer, and the row reader in several row shapes) on arbitrary line text,
// checked against a reference written from the field rules alone, which
// converts the field's digits with strtof.
//
// Input: 4 header bytes (first column, width, decimals, padding byte and row
// shape), then the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lut/field.h"

namespace {

using ocean::FieldStatus;

[[noreturn]] void fail(const char* what, std::string_view line, int first, int last, int decimals) {
  std::fprintf(stderr, "%s: first %d last %d decimals %d line \"", what, first, last, decimals);
  for (const char c : line) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c & 0xff);
  std::fprintf(stderr, "\"\n");
  std::abort();
}

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const FieldStatus& a, const FieldStatus& b) { return a.ok == b.ok && (a.ok || a.column == b.column); }

// The non-blank characters of the field with their columns.
struct Chars {
  std::string text;
  std::vector<int> column;
};

Chars field_chars(std::string_view line, int first, int last) {
  Chars c;
  for (int col = first; col <= last && col <= static_cast<int>(line.size()); ++col)
    if (line[col - 1] != ' ') {
      c.text.push_back(line[col - 1]);
      c.column.push_back(col);
    }
  return c;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool sign(char c) { return c == '+' || c == '-'; }

// Where a number that needs more stopped at character k: that character,
// or the last one when the field has ended.
FieldStatus stop(const Chars& c, size_t k) { return {false, c.column[k < c.text.size() ? k : c.text.size() - 1]}; }

FieldStatus reference_real(std::string_view line, int first, int last, int decimals, float& value) {
  const Chars c = field_chars(line, first, last);
  const std::string& s = c.text;
  if (s.empty()) {
    value = 0.0f;
    return {};
  }
  size_t k = 0;
  std::string number;
  if (sign(s[k])) number.push_back(s[k++]);
  std::string digits;
  long long fraction = decimals;
  bool point = false;
  for (; k < s.size() && (digit(s[k]) || (s[k] == '.' && !point)); ++k) {
    if (s[k] == '.') {
      point = true;
      fraction = 0;
    } else {
      digits.push_back(s[k]);
      if (point) ++fraction;
    }
  }
  if (digits.empty()) return stop(c, k);
  long long exponent = 0;
  if (k < s.size()) {
    const bool letter = std::string_view("EeDd").find(s[k]) != std::string_view::npos;
    if (!letter && !sign(s[k])) return {false, c.column[k]};
    if (letter) ++k;
    bool negative = false;
    if (k < s.size() && sign(s[k])) negative = s[k++] == '-';
    const size_t from = k;
    for (; k < s.size() && digit(s[k]); ++k)
      if (exponent < 1000000000) exponent = exponent * 10 + (s[k] - '0');
    if (k == from) return stop(c, k);
    if (k < s.size()) return {false, c.column[k]};
    if (negative) exponent = -exponent;
  }
  number += digits + "e" + std::to_string(exponent - fraction);
  value = std::strtof(number.c_str(), nullptr);
  return {};
}

FieldStatus reference_int(std::string_view line, int first, int last, int32_t& value) {
  const Chars c = field_chars(line, first, last);
  const std::string& s = c.text;
  if (s.empty()) {
    value = 0;
    return {};
  }
  size_t k = 0;
  bool negative = false;
  if (sign(s[k])) negative = s[k++] == '-';
  const size_t from = k;
  long long m = 0;
  for (; k < s.size() && digit(s[k]); ++k) {
    m = m * 10 + (s[k] - '0');
    if (m > (negative ? 2147483648LL : 2147483647LL)) return {false, c.column[k]};
  }
  if (k == from) return stop(c, k);
  if (k < s.size()) return {false, c.column[k]};
  value = static_cast<int32_t>(negative ? -m : m);
  return {};
}

// The line with 8 bytes before it and 16 after it, as much as the padded
// readers may touch and no more; an empty line is a null view, as the table
// reader hands out after the end of a file.
class Padded {
 public:
  Padded(std::string_view text, char fill) : buf_(8 + text.size() + 16, fill) {
    std::memcpy(buf_.data() + 8, text.data(), text.size());
    size_ = text.size();
  }
  std::string_view view() const { return size_ ? std::string_view(buf_.data() + 8, size_) : std::string_view(); }

 private:
  std::vector<char> buf_;
  size_t size_;
};

template <int W, int K>
void check_row(std::string_view line, int first, int decimals) {
  float row[K];
  std::memset(row, 0, sizeof row);
  const FieldStatus s = ocean::read_real_row_padded<W, K>(line, first, decimals, row, 1);
  for (int j = 0; j < K; ++j) {
    const int a = first + j * W;
    float v = 0.0f;
    const FieldStatus r = reference_real(line, a, a + W - 1, decimals, v);
    if (!r.ok) {
      if (!same(s, r)) fail("row status", line, a, a + W - 1, decimals);
      return;
    }
    if (!same(row[j], v)) fail("row value", line, a, a + W - 1, decimals);
  }
  if (!s.ok) fail("row fails on a good row", line, first, first + W * K - 1, decimals);
}

using RowCheck = void (*)(std::string_view, int, int);
// The reader's row shapes first, then others of the widths it allows.
constexpr RowCheck kRows[] = {check_row<10, 7>, check_row<10, 4>, check_row<11, 2>, check_row<1, 3>,
                              check_row<3, 5>,  check_row<5, 4>,  check_row<7, 8>,  check_row<8, 2>,
                              check_row<12, 3>, check_row<16, 2>, check_row<16, 5>, check_row<6, 16>};
constexpr char kFill[] = {' ', '0', '9', '.', '-', 'E', '\0', '\xff'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int first = 1 + data[0] % 96;
  const int last = first - 1 + data[1] % 40;
  const int decimals = data[2] % 13;
  const char fill = kFill[data[3] & 7];
  const RowCheck row = kRows[(data[3] >> 3) % (sizeof kRows / sizeof kRows[0])];
  const Padded padded(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4), fill);
  const std::string_view line = padded.view();

  float expected = 0.0f;
  const FieldStatus r = reference_real(line, first, last, decimals, expected);
  using Reader = FieldStatus (*)(std::string_view, int, int, int, float&);
  constexpr Reader readers[] = {ocean::read_real_field, ocean::read_real_field_padded,
                                ocean::field_detail::read_real_general};
  for (Reader read : readers) {
    float v = -1.0f;
    const FieldStatus s = read(line, first, last, decimals, v);
    if (!same(s, r)) fail("real status", line, first, last, decimals);
    if (r.ok && !same(v, expected)) fail("real value", line, first, last, decimals);
  }

  int32_t expected_int = 0;
  const FieldStatus ri = reference_int(line, first, last, expected_int);
  for (auto read : {ocean::read_int_field, ocean::field_detail::read_int_general}) {
    int32_t v = -1;
    const FieldStatus s = read(line, first, last, v);
    if (!same(s, ri)) fail("int status", line, first, last, 0);
    if (ri.ok && v != expected_int) fail("int value", line, first, last, 0);
  }

  row(line, first, decimals);
  return 0;
}
