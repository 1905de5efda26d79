// Fixed-column fields: the reading rules on a table of cases, and a seeded
// sweep of random field texts against std::from_chars on the same digits.
#include "lut/field.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "text/decimal.h"

namespace {

using ocean::FieldStatus;
using ocean::read_int_field;
using ocean::read_real_field;
using ocean::read_real_field_padded;
using ocean::read_real_row_padded;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// A line held as the table reader holds it: with readable bytes before and
// after it, here digits, which a reader must not take for part of the line.
class PaddedLine {
 public:
  explicit PaddedLine(std::string_view text) : buf_(64, '7') {
    buf_.append(text);
    buf_.append(64, '7');
  }
  std::string_view view() const { return {buf_.data() + 64, buf_.size() - 128}; }

 private:
  std::string buf_;
};

// The nearest float to a decimal number written in C syntax.
float nearest(const char* text) {
  float v = 0.0f;
  const auto r = std::from_chars(text, text + std::char_traits<char>::length(text), v);
  EXPECT_EQ(r.ec, std::errc()) << text;
  return v;
}

struct RealCase {
  const char* line;
  int first, last, decimals;
  float expected;   // when error_column is 0
  int error_column; // 0: the field reads as expected
};

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RealField, Cases) {
  const RealCase cases[] = {
      // 6 wide, 4 decimals: implied decimals, written point, leading point.
      {"  1234", 1, 6, 4, nearest("0.1234"), 0},
      {"0.1234", 1, 6, 4, nearest("0.1234"), 0},
      {" .1234", 1, 6, 4, nearest("0.1234"), 0},
      {"      ", 1, 6, 4, 0.0f, 0},
      {"", 1, 6, 4, 0.0f, 0},        // wholly beyond the end of the line
      {"xx", 3, 8, 4, 0.0f, 0},      // the same after other text
      {"    12", 3, 10, 4, nearest("0.0012"), 0},  // partly beyond the end
      // 10 wide, 3 decimals: exponent with a point, and after implied decimals.
      {" 1.234E-02", 1, 10, 3, nearest("0.01234"), 0},
      {"   1234E-2", 1, 10, 3, nearest("0.01234"), 0},
      // Fewer digits than decimals: leading zeros implied.
      {"         5", 1, 10, 3, nearest("0.005"), 0},
      {"        -5", 1, 10, 3, nearest("-0.005"), 0},
      // Blanks anywhere are ignored.
      {" 1 2. 3 4 ", 1, 10, 3, nearest("12.34"), 0},
      {"- 1.5 E 2 ", 1, 10, 3, -150.0f, 0},
      {"  1.25 - 3", 1, 10, 3, nearest("0.00125"), 0},
      // Exponent letters in either case and the sign-exponent form.
      {"    1.5e+2", 1, 10, 3, 150.0f, 0},
      {"    1.5D02", 1, 10, 3, 150.0f, 0},
      {"    1.5d-1", 1, 10, 3, nearest("0.15"), 0},
      {"    1.25-3", 1, 10, 3, nearest("0.00125"), 0},
      {"    1.25+3", 1, 10, 3, 1250.0f, 0},
      {"     125-3", 1, 10, 2, nearest("0.00125"), 0},
      {"    +.5E1 ", 1, 10, 3, 5.0f, 0},
      {"        5.", 1, 10, 3, 5.0f, 0},
      // A wider field with more digits than a float holds.
      {"  0.123456789012345678", 1, 22, 3, nearest("0.123456789012345678"), 0},
      {"  16777217", 1, 10, 0, nearest("16777217"), 0},
      {"123456789012", 1, 12, 4, nearest("12345678.9012"), 0},
      // Signed zero and values beyond the float range.
      {"   -0.000", 1, 10, 3, -0.0f, 0},
      {"    1.E39", 1, 10, 3, kInf, 0},
      {"   -1.E39", 1, 10, 3, -kInf, 0},
      {"     1E-46", 1, 10, 3, 0.0f, 0},
      {"    -1E-99", 1, 10, 3, -0.0f, 0},
      {"   1E-45", 1, 8, 0, nearest("1e-45"), 0},
      {" 1E99999999999", 1, 14, 3, kInf, 0},
      {" 1E-99999999999", 1, 15, 3, 0.0f, 0},
      // Only the field's own columns count.
      {"abc  1234xyz", 4, 9, 4, nearest("0.1234"), 0},
      // Read errors, at the column where the field stops being a number.
      {"   -", 1, 4, 3, 0, 4},          // lone sign
      {"  . ", 1, 4, 3, 0, 3},          // lone point
      {"  E5", 1, 4, 3, 0, 3},          // no mantissa digit
      {" -E5", 1, 4, 3, 0, 3},
      {"1.5E  ", 1, 6, 3, 0, 4},        // exponent letter without digits
      {"1.5E+ ", 1, 6, 3, 0, 5},
      {"1.5+  ", 1, 6, 3, 0, 4},        // exponent sign without digits
      {"1.2.3 ", 1, 6, 3, 0, 4},        // second point
      {" 1.2x ", 1, 6, 3, 0, 5},        // letter
      {"1.2E3.", 1, 6, 3, 0, 6},        // point in the exponent
      {"1E2E3 ", 1, 6, 3, 0, 4},
      {"1E+-3 ", 1, 6, 3, 0, 4},
      {"1E-3-2", 1, 6, 3, 0, 5},
      {" 1\t2  ", 1, 6, 3, 0, 3},       // tab
      {"  1,25", 1, 6, 3, 0, 4},        // comma
      {" 12\r34", 1, 6, 3, 0, 4},       // carriage return inside the line
      {"  +-1 ", 1, 6, 3, 0, 4},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\" columns " + std::to_string(c.first) + "-" +
                 std::to_string(c.last));
    const PaddedLine padded(c.line);
    for (bool use_padded : {false, true}) {
      float v = 12345.0f;
      const FieldStatus s = use_padded ? read_real_field_padded(padded.view(), c.first, c.last, c.decimals, v)
                                       : read_real_field(c.line, c.first, c.last, c.decimals, v);
      if (c.error_column == 0) {
        ASSERT_TRUE(s.ok) << "column " << s.column << (use_padded ? " (padded)" : "");
        EXPECT_EQ(bits(v), bits(c.expected)) << v << " vs " << c.expected << (use_padded ? " (padded)" : "");
      } else {
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.column, c.error_column) << (use_padded ? " (padded)" : "");
      }
    }
  }
}

struct IntCase {
  const char* line;
  int first, last;
  int32_t expected;
  int error_column;
};

TEST(IntField, Cases) {
  const IntCase cases[] = {
      {"  90", 1, 4, 90, 0},
      {"   0", 1, 4, 0, 0},
      {"    ", 1, 4, 0, 0},
      {"", 1, 4, 0, 0},
      {" -12", 1, 4, -12, 0},
      {"+ 1 2", 1, 5, 12, 0},
      {"- 7", 1, 3, -7, 0},
      {"1   ", 1, 4, 1, 0},
      {"2147483647", 1, 10, 2147483647, 0},
      {"-2147483648", 1, 11, -2147483647 - 1, 0},
      {"0000000000042", 1, 13, 42, 0},
      {"90.0", 1, 4, 0, 3},         // point in an integer field
      {" 9-0", 1, 4, 0, 3},         // sign inside the digits
      {" 1E2", 1, 4, 0, 3},         // exponent in an integer field
      {"   -", 1, 4, 0, 4},         // lone sign
      {" 12a", 1, 4, 0, 4},
      {" 1\t2", 1, 4, 0, 3},
      {"2147483648", 1, 10, 0, 10}, // beyond the int32 range
      {"-2147483649", 1, 11, 0, 11},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\"");
    int32_t v = 777;
    const FieldStatus s = read_int_field(c.line, c.first, c.last, v);
    if (c.error_column == 0) {
      ASSERT_TRUE(s.ok) << "column " << s.column;
      EXPECT_EQ(v, c.expected);
    } else {
      EXPECT_FALSE(s.ok);
      EXPECT_EQ(s.column, c.error_column);
    }
  }
}

// A real number drawn as its parts, rendered in one of the field forms, and
// its nearest float computed from the parts alone.
struct Drawn {
  std::string text;
  float expected;
  bool finite;  // the value is within the float range (nonzero or exactly zero)
};

Drawn draw(std::mt19937& rng, int decimals) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const bool negative = pick(2);
  std::string digits;
  const int ndigits = 1 + pick(pick(4) == 0 ? 20 : 9);
  for (int k = 0; k < ndigits; ++k) digits.push_back(static_cast<char>('0' + pick(10)));
  // Point position: none (implied decimals) or after any digit.
  const int point = pick(3) == 0 ? -1 : pick(ndigits + 1);
  const int fraction = point < 0 ? decimals : ndigits - point;
  int exponent = 0;
  int form = pick(4);  // 0 none, 1 letter, 2 letter and sign, 3 sign only
  if (form) exponent = pick(2) ? pick(12) - 6 : pick(100) - 50;
  if (form == 3 && exponent == 0) exponent = -1;

  std::string t;
  if (negative) t += '-';
  else if (pick(4) == 0) t += '+';
  for (int k = 0; k < ndigits; ++k) {
    if (k == point) t += '.';
    t += digits[k];
  }
  if (point == ndigits) t += '.';
  if (form) {
    static const char letters[] = "EeDd";
    if (form != 3) t += letters[pick(4)];
    if (form == 3 || exponent < 0 || pick(2)) t += exponent < 0 ? '-' : '+';
    t += std::to_string(std::abs(exponent));
  }
  // Blanks before, after and now and then inside.
  std::string field(static_cast<std::size_t>(pick(4)), ' ');
  for (char c : t) {
    field += c;
    if (pick(8) == 0) field += ' ';
  }
  field.append(static_cast<std::size_t>(pick(3)), ' ');

  const std::string reference = (negative ? "-" : "") + digits + "e" + std::to_string(exponent - fraction);
  float v = 0.0f;
  const auto r = std::from_chars(reference.data(), reference.data() + reference.size(), v);
  return {field, v, r.ec == std::errc()};
}

TEST(RealField, SeededSweepAgainstFromChars) {
  std::mt19937 rng(20240611);
  for (int n = 0; n < 300000; ++n) {
    const int decimals = static_cast<int>(rng() % 6);
    const Drawn d = draw(rng, decimals);
    if (!d.finite) continue;
    // The field stands inside a longer line.
    const std::string line = "x" + d.text + "y";
    const int first = 2, last = static_cast<int>(d.text.size()) + 1;
    float v = 0.0f, g = 0.0f, p = 0.0f;
    const FieldStatus s = read_real_field(line, first, last, decimals, v);
    const ocean::DecimalStatus sg =
        ocean::read_decimal(std::string_view(line).substr(first - 1, last - first + 1), decimals, g);
    const FieldStatus sp = read_real_field_padded(PaddedLine(line).view(), first, last, decimals, p);
    ASSERT_TRUE(s.ok && sg.ok && sp.ok) << '"' << d.text << '"';
    ASSERT_EQ(bits(v), bits(d.expected)) << '"' << d.text << "\" decimals " << decimals;
    ASSERT_EQ(bits(g), bits(d.expected)) << '"' << d.text << "\" decimals " << decimals;
    ASSERT_EQ(bits(p), bits(d.expected)) << '"' << d.text << "\" decimals " << decimals;
  }
}

// The plain form of the files, m / 10^f with m < 2^24, over its whole range of
// fraction digits, with mantissas drawn at random and next to powers of two.
TEST(RealField, PlainFormIsCorrectlyRounded) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300000; ++n) {
    uint32_t m = rng() % (1u << 24);
    if (n % 3 == 0) m = (1u << (rng() % 25)) - 1 + rng() % 3;
    if (m >= (1u << 24)) m = (1u << 24) - 1;
    const int f = static_cast<int>(rng() % 11);
    const std::string digits = std::to_string(m);
    std::string text = digits;  // implied decimals
    if (n % 2) {
      // The same with its point written: at least one digit before it.
      while (text.size() < static_cast<std::size_t>(f) + 1) text.insert(0, "0");
      text.insert(text.size() - static_cast<std::size_t>(f), ".");
    }
    const std::string reference = digits + "e-" + std::to_string(f);
    float expected = 0.0f;
    std::from_chars(reference.data(), reference.data() + reference.size(), expected);
    const int width = static_cast<int>(text.size());
    float v = 0.0f, p = 0.0f;
    ASSERT_TRUE(read_real_field(text, 1, width, f, v).ok) << text;
    ASSERT_EQ(bits(v), bits(expected)) << text << " decimals " << f;
    if (width <= 16) {
      ASSERT_TRUE(read_real_field_padded(PaddedLine(text).view(), 1, width, f, p).ok) << text;
      ASSERT_EQ(bits(p), bits(expected)) << text << " decimals " << f << " (padded)";
    }
  }
}

// A row of K fields of W columns read at once, against the same fields read
// one by one: rows in one plain shape (read as a row), rows with one field
// of another shape, spelling or a bad character, and short lines.
template <int W, int K>
void check_rows(std::mt19937& rng, int first, int rows) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int n = 0; n < rows; ++n) {
    const int decimals = pick(5);
    const int before = pick(4), after = pick(6);  // digits around the point
    const bool point = pick(5) != 0;
    auto plain = [&] {
      std::string t;
      for (int k = 0; k < before; ++k) t += static_cast<char>('0' + pick(10));
      if (point) t += '.';
      for (int k = 0; k < after; ++k) t += static_cast<char>('0' + pick(10));
      if (t.empty() || t == ".") t = "5";
      return t;
    };
    const bool mixed = pick(2);
    std::string line(static_cast<std::size_t>(first - 1), ' ');
    for (int j = 0; j < K; ++j) {
      std::string t = plain();
      switch (mixed && pick(3) == 0 ? pick(6) : -1) {
        case 0: t = "-" + t; break;
        case 1: t.insert(static_cast<std::size_t>(pick(static_cast<int>(t.size()) + 1)), " "); break;
        case 2: t.insert(static_cast<std::size_t>(pick(static_cast<int>(t.size()) + 1)), "x"); break;
        case 3: t = draw(rng, decimals).text; break;
        case 4: t += "E-1"; break;
        case 5: t = std::to_string(pick(100000000)); break;
      }
      if (static_cast<int>(t.size()) > W) t.resize(static_cast<std::size_t>(W));
      line += std::string(static_cast<std::size_t>(W) - t.size(), ' ') + t;
    }
    if (mixed && pick(4) == 0) line.resize(static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1)));
    SCOPED_TRACE("row \"" + line + "\" decimals " + std::to_string(decimals));

    float expected[K], got[K];
    FieldStatus expected_status;
    int good = K;
    for (int j = 0; j < K && good == K; ++j) {
      const FieldStatus s = read_real_field(line, first + j * W, first + j * W + W - 1, decimals, expected[j]);
      if (!s.ok) expected_status = s, good = j;
    }
    for (float& g : got) g = -1.0f;
    const FieldStatus s = read_real_row_padded(PaddedLine(line).view(), first, W, K, decimals, got, 1);
    ASSERT_EQ(s.ok, expected_status.ok);
    ASSERT_EQ(s.column, expected_status.column);
    for (int j = 0; j < good; ++j) ASSERT_EQ(bits(got[j]), bits(expected[j])) << "field " << j + 1;
  }
}

TEST(RealRow, AgreesWithFieldByField) {
  std::mt19937 rng(31);
  check_rows<10, 7>(rng, 6, 20000);
  check_rows<10, 4>(rng, 10, 10000);
  check_rows<11, 2>(rng, 6, 10000);
}

}  // namespace

namespace {

// Groups of rows read in one go, against the same fields read one by one: the
// reflectance records of the files (two rows of 7 fields of 10 columns and
// one of 2 of 11) and another group, each all in one shape (read in one
// go) or with one field of another shape, a bad character or a short line
// (refused, nothing stored).
struct GroupShape {
  int rows;
  ocean::FieldRow row[3];  // line filled in per case
};

void check_groups(std::mt19937& rng, const GroupShape& g, int groups) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int n = 0; n < groups; ++n) {
    const int decimals = pick(5);
    const int before = pick(4), after = 1 + pick(3);
    const bool point = pick(4) != 0;
    auto field = [&](int width) {
      std::string t;
      for (int k = 0; k < before; ++k) t += static_cast<char>('1' + pick(9));
      if (point) t += '.';
      for (int k = 0; k < after; ++k) t += static_cast<char>('0' + pick(10));
      return std::string(static_cast<std::size_t>(width) - t.size(), ' ') + t;
    };
    const bool spoil = pick(2);
    std::string lines[3];
    int fields = 0;
    for (int r = 0; r < g.rows; ++r) {
      lines[r] = std::string(static_cast<std::size_t>(g.row[r].first - 1), 'x');
      for (int j = 0; j < g.row[r].count; ++j, ++fields) lines[r] += field(g.row[r].width);
    }
    if (spoil) {
      std::string& l = lines[pick(g.rows)];
      switch (pick(3)) {
        case 0: l[l.size() - 1 - static_cast<std::size_t>(pick(12))] = 'x'; break;
        case 1: l[l.size() - 1 - static_cast<std::size_t>(pick(12))] = ' '; break;
        default: l.resize(l.size() - 1 - static_cast<std::size_t>(pick(5))); break;
      }
    }
    SCOPED_TRACE("\"" + lines[0] + "\" ... decimals " + std::to_string(decimals));
    std::vector<PaddedLine> padded;
    for (int r = 0; r < g.rows; ++r) padded.emplace_back(lines[r]);
    ocean::FieldRow rows[3];
    float expected[64], got[64];
    int k = 0;
    bool all_read = true;
    for (int r = 0; r < g.rows; ++r) {
      rows[r] = g.row[r];
      rows[r].line = padded[static_cast<std::size_t>(r)].view();
      for (int j = 0; j < g.row[r].count; ++j, ++k) {
        const int a = g.row[r].first + j * g.row[r].width;
        all_read &= read_real_field(lines[r], a, a + g.row[r].width - 1, decimals, expected[k]).ok;
      }
    }
    for (float& v : got) v = -1.0f;
    const bool one_go = ocean::read_plain_rows_padded(std::span(rows, static_cast<std::size_t>(g.rows)), decimals, got, 1);
    if (!spoil) {
      ASSERT_TRUE(one_go);
    }
    for (int j = 0; j < fields; ++j) {
      if (one_go) {
        ASSERT_TRUE(all_read);
        ASSERT_EQ(bits(got[j]), bits(expected[j])) << "field " << j + 1;
      } else {
        ASSERT_EQ(got[j], -1.0f) << "field " << j + 1 << " stored";
      }
    }
  }
}

TEST(PlainRows, AgreeWithFieldByField) {
  std::mt19937 rng(47);
  check_groups(rng, GroupShape{3, {{{}, 6, 10, 7}, {{}, 6, 10, 7}, {{}, 6, 11, 2}}}, 20000);
  check_groups(rng, GroupShape{2, {{{}, 2, 8, 3}, {{}, 4, 9, 2}, {}}}, 20000);
}

// The views of a file that has ended are empty, their data pointer null: every
// field of them reads as zero, and no pointer into them is formed.
TEST(PaddedReaders, EmptyViewsOfAnEndedFile) {
  const std::string_view ended;
  float v = -1.0f;
  EXPECT_TRUE(read_real_field_padded(ended, 32, 37, 4, v).ok);
  EXPECT_EQ(v, 0.0f);
  float row[7] = {-1, -1, -1, -1, -1, -1, -1};
  EXPECT_TRUE(read_real_row_padded(ended, 6, 10, 7, 3, row, 1).ok);
  for (float x : row) EXPECT_EQ(x, 0.0f);
  const ocean::FieldRow rows[3] = {{ended, 6, 10, 7}, {ended, 6, 10, 7}, {ended, 6, 11, 2}};
  float out[16] = {};
  EXPECT_FALSE(ocean::read_plain_rows_padded(rows, 3, out, 1));
  int32_t i = -1;
  EXPECT_TRUE(read_int_field(ended, 1, 4, i).ok);
  EXPECT_EQ(i, 0);
}

}  // namespace
