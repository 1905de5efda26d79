// Fixed-width fields and the result line.
#include "driver/result_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

using ocean::format_fixed;
using ocean::format_integer;
using ocean::format_result_line;
using ocean::nearest_integer;
using ocean::ResultRecord;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FormatFixed, RulesOfTheFields) {
  const struct {
    float v;
    int w, d;
    const char* text;
  } cases[] = {
      // Alignment, the single 0 before the point, no plus sign.
      {0.1234f, 7, 4, " 0.1234"},
      {-0.1234f, 7, 4, "-0.1234"},
      {0.0f, 7, 4, " 0.0000"},
      {86.0f, 7, 2, "  86.00"},
      {123.456f, 7, 2, " 123.46"},
      {0.45f, 7, 4, " 0.4500"},
      // Widest values that fit, and the first that do not.
      {9999.99f, 7, 2, "9999.99"},
      {-999.99f, 7, 2, "-999.99"},
      {99.9999f, 7, 4, "99.9999"},
      {-9.9999f, 7, 4, "-9.9999"},
      {-999.0f, 7, 2, "-999.00"},
      {10000.0f, 7, 2, "*******"},
      {9999.995f, 7, 2, "*******"},  // the float is above the midpoint: 10000.00
      {99999.0f, 7, 2, "*******"},
      {-1000.0f, 7, 2, "*******"},
      {100.0f, 7, 4, "*******"},
      {99.99996f, 7, 4, "*******"},  // rounds to 100.0000
      {-10.0f, 7, 4, "*******"},
      {-9.99996f, 7, 4, "*******"},
      {std::numeric_limits<float>::max(), 7, 4, "*******"},
      // A set sign bit keeps its minus sign, also when the value rounds to 0.
      {-0.00003f, 7, 4, "-0.0000"},
      {-0.0f, 7, 4, "-0.0000"},
      {-0.0f, 7, 2, "  -0.00"},
      {-0.004f, 7, 2, "  -0.00"},
      {-std::numeric_limits<float>::denorm_min(), 7, 4, "-0.0000"},
      // Non-numbers, whatever their sign.
      {kNaN, 7, 4, "    NaN"},
      {-kNaN, 7, 2, "    NaN"},
      {kInf, 7, 4, "    Inf"},
      {-kInf, 7, 2, "   -Inf"},
      // Rounding from the exact binary value, exact ties to the even digit.
      {0.125f, 7, 2, "   0.12"},
      {0.375f, 7, 2, "   0.38"},
      {0.625f, 7, 2, "   0.62"},
      {0.03125f, 7, 4, " 0.0312"},
      {0.09375f, 7, 4, " 0.0938"},
      {-0.03125f, 7, 4, "-0.0312"},
      {1.005f, 7, 2, "   1.00"},     // 1.00499999523...
      {0.00005f, 7, 4, " 0.0000"},   // 4.99999987e-05
      {0.00015f, 7, 4, " 0.0002"},   // 1.50000007e-04
      {97.338f, 7, 2, "  97.34"},
      {154.459f, 7, 2, " 154.46"},
      // Without decimals the point is still written.
      {2.5f, 3, 0, " 2."},
      {3.5f, 3, 0, " 4."},
      {0.3f, 3, 0, " 0."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.v, c.w, c.d), c.text) << std::hexfloat << c.v << " w=" << c.w << " d=" << c.d;
  }
}

// Every field against the C library's fixed-point conversion of the same
// value (exact for a float held in a double), on random bit patterns.
TEST(FormatFixed, RandomValuesAgreeWithPrintf) {
  std::mt19937 rng(2024);
  for (int n = 0; n < 30000; ++n) {
    // Exponents spread so that both fitting and too wide values occur.
    const float v = std::ldexp(static_cast<float>(rng() & 0xffffff) / 16777216.0f, static_cast<int>(rng() % 40) - 25) *
                    ((rng() & 1) ? -1.0f : 1.0f);
    for (int d : {2, 4}) {
      char ref[64];
      const int len = std::snprintf(ref, sizeof ref, "%7.*f", d, static_cast<double>(v));
      const std::string expected = len > 7 ? std::string(7, '*') : std::string(ref);
      ASSERT_EQ(format_fixed(v, 7, d), expected) << std::hexfloat << v << " d=" << d;
    }
  }
}

TEST(FormatInteger, RightAlignedOrAsterisks) {
  const struct {
    int32_t v;
    int w;
    const char* text;
  } cases[] = {
      {0, 1, "0"},     {9, 1, "9"},       {10, 1, "*"},     {-1, 1, "*"},
      {0, 3, "  0"},   {-6, 3, " -6"},    {14, 3, " 14"},   {999, 3, "999"},
      {-99, 3, "-99"}, {1000, 3, "***"},  {-100, 3, "***"},
      {std::numeric_limits<int32_t>::min(), 3, "***"},
      {std::numeric_limits<int32_t>::min(), 11, "-2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_integer(c.v, c.w), c.text) << c.v << " w=" << c.w;
}

TEST(NearestInteger, HalvesAwayFromZeroAndNoUndefinedCases) {
  const struct {
    float v;
    int32_t n;
  } cases[] = {
      {2.0f, 2},
      {2.5f, 3},
      {-2.5f, -3},
      {0.5f, 1},
      {-0.5f, -1},
      {0.49999997f, 0},
      {6.9999995f, 7},
      {-0.0f, 0},
      {2147483520.0f, 2147483520},  // largest float below 2^31
      {-2147483648.0f, std::numeric_limits<int32_t>::min()},
      {2147483648.0f, std::numeric_limits<int32_t>::max()},
      {1e10f, std::numeric_limits<int32_t>::max()},
      {-1e10f, std::numeric_limits<int32_t>::min()},
      {kInf, std::numeric_limits<int32_t>::max()},
      {-kInf, std::numeric_limits<int32_t>::min()},
      {kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_integer(c.v), c.n) << c.v;
}

TEST(ResultLine, HeaderAndTheTwoExampleLines) {
  EXPECT_EQ(ocean::kResultHeader.size(), 80u);
  EXPECT_EQ(ocean::kResultHeader.substr(76), "    ");
  EXPECT_EQ(ocean::kResultHeader.substr(0, 76),
            "TH0,TH,PHI,SCAT,T470,T550,T660,T870,T1240,T1640,T2140,ISML,IBIG,SMW,ERR,Q,QC");

  ResultRecord rejected;
  rejected.mthet0 = 86.0f;
  rejected.mthet = 20.0f;
  rejected.mphi = 100.5f;
  rejected.mscatt = 97.3384f;
  rejected.q = -6;
  const std::string line1 = format_result_line(rejected);
  EXPECT_EQ(line1,
            "  86.00,  20.00, 100.50,  97.34, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000,0,0,"
            " 0.0000, 0.0000, -6,  0");
  EXPECT_EQ(line1.size(), 115u);

  ResultRecord retrieved;
  retrieved.mthet0 = 35.5f;
  retrieved.mthet = 12.25f;
  retrieved.mphi = 150.0f;
  retrieved.mscatt = 154.459f;
  const float tau[7] = {0.1234f, 0.0987f, 0.0765f, 0.0543f, 0.0321f, 0.0210f, 0.0105f};
  for (int b = 0; b < 7; ++b) retrieved.tau[b] = tau[b];
  retrieved.isml = 2;
  retrieved.ibig = 7;
  retrieved.smw = 0.45f;
  retrieved.err = 1.234f;
  retrieved.q = 0;
  retrieved.qc = 3;
  EXPECT_EQ(format_result_line(retrieved),
            "  35.50,  12.25, 150.00, 154.46, 0.1234, 0.0987, 0.0765, 0.0543, 0.0321, 0.0210, 0.0105,2,7,"
            " 0.4500, 1.2340,  0,  3");
}

TEST(ResultLine, EveryFieldInItsPlaceWhateverTheValues) {
  // Distinct markers show the order of the fields; over-wide and non-number
  // values keep the line at 115 characters.
  ResultRecord r;
  r.mthet0 = 99999.0f;
  r.mthet = -0.0f;
  r.mphi = kNaN;
  r.mscatt = -kInf;
  const float tau[7] = {1, 2, 3, 4, 5, 6, 100};
  for (int b = 0; b < 7; ++b) r.tau[b] = tau[b];
  r.isml = 12;
  r.ibig = -1;
  r.smw = kInf;
  r.err = -0.00003f;
  r.q = -999;
  r.qc = 1000;
  const std::string line = format_result_line(r);
  EXPECT_EQ(line,
            "*******,  -0.00,    NaN,   -Inf, 1.0000, 2.0000, 3.0000, 4.0000, 5.0000, 6.0000,*******,*,*,"
            "    Inf,-0.0000,***,***");
  EXPECT_EQ(line.size(), 115u);
}

}  // namespace
