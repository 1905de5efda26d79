// The fixed-column field reader: every entry point (plain, padded, rows in
// several shapes, groups of plain rows, integer, and the decimal grammar
// under them) on arbitrary line text, checked against a reference written
// from the field rules alone, which converts the field's digits with strtof.
//
// Input: 4 header bytes (first column, width, decimals, padding byte and row
// shape), then up to three lines separated by LF (the single fields are
// read from the first).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lut/field.h"
#include "text/decimal.h"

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

// The line with as many readable bytes before and after it as the padded
// readers may touch and no more; an empty line is a null view, as the table
// reader hands out after the end of a file.
class Padded {
 public:
  static constexpr size_t kBefore = ocean::kFieldPaddingBefore, kAfter = ocean::kFieldPaddingAfter;
  Padded(std::string_view text, char fill) : buf_(kBefore + text.size() + kAfter, fill), size_(text.size()) {
    std::memcpy(buf_.data() + kBefore, text.data(), text.size());
  }
  std::string_view view() const { return size_ ? std::string_view(buf_.data() + kBefore, size_) : std::string_view(); }

 private:
  std::vector<char> buf_;
  size_t size_;
};

// The row reader against the reference, field by field up to the first bad one.
void check_row(std::string_view line, int first, int width, int count, int decimals) {
  float row[16] = {};
  const FieldStatus s = ocean::read_real_row_padded(line, first, width, count, decimals, row, 1);
  for (int j = 0; j < count; ++j) {
    const int a = first + j * width;
    float v = 0.0f;
    const FieldStatus r = reference_real(line, a, a + width - 1, decimals, v);
    if (!r.ok) {
      if (!same(s, r)) fail("row status", line, a, a + width - 1, decimals);
      return;
    }
    if (!same(row[j], v)) fail("row value", line, a, a + width - 1, decimals);
  }
  if (!s.ok) fail("row fails on a good row", line, first, first + width * count - 1, decimals);
}

// A group of plain rows: read in one go only when every field reads, then
// with the reference's values; else nothing stored.
void check_group(std::span<const ocean::FieldRow> rows, int decimals) {
  float out[64];
  for (float& v : out) v = -1.0f;
  const bool plain = ocean::read_plain_rows_padded(rows, decimals, out, 1);
  int n = 0;
  for (const ocean::FieldRow& r : rows)
    for (int j = 0; j < r.count; ++j, ++n) {
      const int a = r.first + j * r.width;
      float v = 0.0f;
      const bool ok = reference_real(r.line, a, a + r.width - 1, decimals, v).ok;
      if (plain && (!ok || !same(out[n], v))) fail("plain group value", r.line, a, a + r.width - 1, decimals);
      if (!plain && !same(out[n], -1.0f)) fail("a group not read stores a value", r.line, a, a + r.width - 1, decimals);
    }
}

struct Shape {
  int width, count;
};
// The reader's row shapes first, then others.
constexpr Shape kRows[] = {{10, 7}, {10, 4}, {11, 2}, {1, 3},  {3, 5},  {5, 4},
                           {7, 8},  {8, 2},  {12, 3}, {16, 2}, {16, 4}, {6, 16}};
constexpr char kFill[] = {' ', '0', '9', '.', '-', 'E', '\0', '\xff'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int first = 1 + data[0] % 96;
  const int last = first - 1 + data[1] % 40;
  const int decimals = data[2] % 13;
  const char fill = kFill[data[3] & 7];
  const Shape shape = kRows[(data[3] >> 3) % (sizeof kRows / sizeof kRows[0])];
  std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::vector<Padded> lines;
  lines.reserve(3);
  for (int k = 0; k < 3; ++k) {
    const size_t lf = k < 2 ? text.find('\n') : std::string_view::npos;
    lines.emplace_back(text.substr(0, lf), fill);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  const std::string_view line = lines[0].view();

  float expected = 0.0f;
  const FieldStatus r = reference_real(line, first, last, decimals, expected);
  for (auto read : {ocean::read_real_field, ocean::read_real_field_padded}) {
    float v = -1.0f;
    const FieldStatus s = read(line, first, last, decimals, v);
    if (!same(s, r)) fail("real status", line, first, last, decimals);
    if (r.ok && !same(v, expected)) fail("real value", line, first, last, decimals);
  }
  // The grammar alone, on the field's columns.
  const size_t from = std::min<size_t>(first - 1, line.size()), to = std::min<size_t>(last, line.size());
  const std::string_view columns = line.substr(from, to > from ? to - from : 0);
  float v = -1.0f;
  const ocean::DecimalStatus d = ocean::read_decimal(columns, decimals, v);
  if (!same(FieldStatus{d.ok, first + d.stop}, r) || (r.ok && !same(v, expected)))
    fail("decimal", line, first, last, decimals);

  int32_t expected_int = 0;
  const FieldStatus ri = reference_int(line, first, last, expected_int);
  int32_t i = -1;
  const FieldStatus si = ocean::read_int_field(line, first, last, i);
  if (!same(si, ri) || (ri.ok && i != expected_int)) fail("int", line, first, last, 0);
  i = -1;
  const ocean::DecimalStatus di = ocean::read_decimal_int(columns, i);
  if (!same(FieldStatus{di.ok, first + di.stop}, ri) || (ri.ok && i != expected_int))
    fail("decimal int", line, first, last, 0);

  check_row(line, first, shape.width, shape.count, decimals);
  // The reader's groups (a reflectance record, a flux row pair) and one of
  // the chosen shape over the three lines.
  const std::string_view l1 = lines[1].view(), l2 = lines[2].view();
  const ocean::FieldRow record[] = {{line, first, 10, 7}, {l1, first, 10, 7}, {l2, first, 11, 2}};
  const ocean::FieldRow flux[] = {{line, first, 10, 7}, {l1, first, 10, 4}};
  const ocean::FieldRow chosen[] = {{line, first, shape.width, shape.count}, {l1, 1, shape.width, shape.count},
                                    {l2, first, shape.width + 1, 2}};
  check_group(record, decimals);
  check_group(flux, decimals);
  check_group(chosen, decimals);
  return 0;
}
