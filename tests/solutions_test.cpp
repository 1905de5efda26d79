// The solution table, the ranking and the averaging of the solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "inversion/solutions.h"

namespace {

using ocean::ReportedTable;
using ocean::SolutionTable;
namespace row = ocean::row;

// Pins down how solutions are stored, ranked and averaged. A SolutionTable holds one solution in
// each of its twenty columns and one quantity in each row; store_other fills a column, and
// average_output combines the columns with the smallest errors into a ReportedTable. Rows, columns
// and ranks count from 1, while the vectors and arrays that feed them count from 0, hence the many
// - 1 terms. Many checks ask for exact equality, so even the order of additions counts.
std::vector<int> ranking(const std::vector<float>& values) {
  std::vector<int32_t> indx(values.size());
  ocean::indexx(static_cast<int>(values.size()), values.data(), indx.data());
  return std::vector<int>(indx.begin(), indx.end());
}

TEST(Indexx, OrderOfEqualValues) {
  // The sort is not stable: twenty equal values come out in this fixed order, where a stable sort
  // would give 1 to 20. Another algorithm would rank tied solutions differently and fail here.
  EXPECT_EQ(ranking(std::vector<float>(20, 1.0f)),
            (std::vector<int>{1, 16, 14, 15, 17, 12, 18, 19, 13, 10, 11, 2, 5, 3, 4, 6, 9, 7, 8, 20}));

  std::vector<float> two_smallest(20, 5.0f);
  two_smallest[2] = two_smallest[16] = 1.0f;  // positions 3 and 17
  const auto r1 = ranking(two_smallest);
  EXPECT_EQ(r1[0], 17);
  EXPECT_EQ(r1[1], 3);

  std::vector<float> seven_twelve(20, 5.0f);
  // Here the lower position comes first, while above 17 came before 3, so no simple rule for ties
  // can stand in for the algorithm.
  seven_twelve[6] = seven_twelve[11] = 1.0f;  // positions 7 and 12
  const auto r2 = ranking(seven_twelve);
  EXPECT_EQ(r2[0], 7);
  EXPECT_EQ(r2[1], 12);

  std::vector<float> decreasing;
  std::vector<int> expected;
  for (int i = 1; i <= 20; ++i) {
    // Position i holds 21 - i, so the smallest value is at position 20 and the ranking runs from
    // 20 down to 1. Without ties this is the only right answer.
    decreasing.push_back(static_cast<float>(21 - i));
    expected.push_back(21 - i);
  }
  EXPECT_EQ(ranking(decreasing), expected);
}

TEST(Indexx, SortsShortAndLongLists) {
  const std::vector<float> v = {0.3f, -1.0f, 7.0f, 2.0f, 2.0f, 9.0f, 0.0f, 4.0f, -3.0f, 1.0f, 8.0f, 5.0f};
  const auto r = ranking(v);
  // Ranks are positions counted from 1, hence the inner - 1. Equality is allowed because 2.0
  // occurs twice.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(v[r[i - 1] - 1], v[r[i] - 1]);
  EXPECT_EQ(ranking({2.0f, 1.0f, 3.0f}), (std::vector<int>{2, 1, 3}));
}

TEST(AveStd, MeanAndSpread) {
  float ave, sdev;
  const float a[] = {1, 2, 3, 4};
  ocean::ave_std(a, 4, ave, sdev);
  EXPECT_EQ(ave, 2.5f);
  // The spread divides by n - 1: around the mean 2.5 the squares 2.25, 0.25, 0.25 and 2.25 add up
  // to 5, which is divided by 3.
  EXPECT_EQ(sdev, std::sqrt(5.0f / 3.0f));
  const float b[] = {5, 5};
  ocean::ave_std(b, 2, ave, sdev);
  EXPECT_EQ(ave, 5.0f);
  EXPECT_EQ(sdev, 0.0f);
  const float c[] = {7};
  // A single value has n - 1 = 0, and the spread is then 0 instead of 0 / 0.
  ocean::ave_std(c, 1, ave, sdev);
  EXPECT_EQ(ave, 7.0f);
  EXPECT_EQ(sdev, 0.0f);
}

// Every row at once gives each row what ave_std gives it, bit for bit, for
// one to twenty columns: rows with a spread, constant rows, large and tiny
// values, a value not a number.
TEST(AveStd, OfRowsAsOfEachRow) {
  auto t = std::make_unique<SolutionTable>();
  for (int r = 1; r <= ocean::kRows; ++r)
    for (int k = 1; k <= 20; ++k) {
      // A fixed scatter between 0 and about 1: row 1, column 1 gives 112648 % 1000 = 648, so about
      // 0.65. The first divisor that fits decides the kind of row, so row 35 is constant and row
      // 77 has large values; the ordinary rows are shifted by 0.4 to mix the signs.
      const float x = static_cast<float>((r * 7919 + k * 104729) % 1000) / 997.0f;
      (*t)(r, k) = r % 5 == 0 ? 0.25f : (r % 7 == 0 ? x * 1e30f : (r % 11 == 0 ? x * 1e-30f : x - 0.4f));
    }
  (*t)(13, 3) = std::numeric_limits<float>::quiet_NaN();
  // Bits are compared because NaN never equals itself, and because == would not tell 0 from -0.
  auto bits = [](float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
  };
  // Row 13 has its NaN in column 3, so it is an ordinary row for n = 1 and 2 and takes in the NaN
  // from n = 3 on.
  for (int n = 1; n <= 20; ++n) {
    // Results are read at index 1 to kRows, so the arrays need one element more.
    float ave[ocean::kRows + 1], sdev[ocean::kRows + 1];
    ocean::ave_std_of_rows(*t, ocean::kRows, n, ave, sdev);
    for (int r = 1; r <= ocean::kRows; ++r) {
      float data[20], a, s;
      for (int k = 1; k <= n; ++k) data[k - 1] = (*t)(r, k);
      ocean::ave_std(data, n, a, s);
      ASSERT_EQ(bits(ave[r]), bits(a)) << "row " << r << ", " << n << " columns";
      ASSERT_EQ(bits(sdev[r]), bits(s)) << "row " << r << ", " << n << " columns";
    }
  }
}

// A solution table whose column c has error errors[c - 1] and, in every
// other row, the value values[c - 1] (modes as the driver files them).
std::unique_ptr<SolutionTable> table_of(const std::vector<float>& errors, const std::vector<float>& values) {
  auto t = std::make_unique<SolutionTable>();
  for (int c = 1; c <= 20; ++c) {
    // All the rows are filled first and the error and mode rows then overwritten, so the order
    // matters. Column 9 gets small mode 8 / 5 + 1 = 2 and big mode 8 % 5 + 5 = 8.
    for (int r = 1; r <= 77; ++r) (*t)(r, c) = values[c - 1];
    (*t)(row::fit_error, c) = errors[c - 1];
    (*t)(row::small_mode, c) = static_cast<float>((c - 1) / 5 + 1);
    (*t)(row::big_mode, c) = static_cast<float>((c - 1) % 5 + 5);
  }
  return t;
}

struct Averaged {
  ReportedTable ave{};
  SolutionTable scratch{};
  int qcontrol = -1;
};

std::unique_ptr<Averaged> average(const SolutionTable& t) {
  auto a = std::make_unique<Averaged>();
  ocean::One one{};
  // Neither 0 nor 8, the codes the tests expect, so a code left untouched would show.
  one.qcontrol = 3;
  ocean::average_output(t, 77, a->ave, a->scratch, one);
  a->qcontrol = one.qcontrol;
  return a;
}

TEST(AverageOutput, PlainMeanOfTheGoodSolutions) {
  // The solutions that are not good hold 100, far from the other values, so one that slipped into
  // the mean would be noticed.
  std::vector<float> err(20, 10.0f), val(20, 100.0f);
  err[3] = 2.0f;  // solution 4
  err[8] = 1.0f;  // solution 9
  err[14] = 3.0f; // solution 15: exactly 3 counts as good
  val[3] = 0.4f;
  val[8] = 0.9f;
  val[14] = 1.5f;
  const auto t = table_of(err, val);
  const auto a = average(*t);
  EXPECT_EQ(a->qcontrol, 0);
  // Float sums depend on their order and the comparison is exact, so solution 9 is added first,
  // then 4, then 15.
  const float mean = ((0.9f + 0.4f) + 1.5f) / 3.0f;  // in order of increasing error
  EXPECT_EQ(a->ave(row::tau_total + 1, 2), mean);
  EXPECT_EQ(a->ave(row::fit_error, 2), ((1.0f + 2.0f) + 3.0f) / 3.0f);
  // The modes are the best solution's (column 9: small 2, big 4 + 4).
  EXPECT_EQ(a->ave(row::small_mode, 2), 2.0f);
  EXPECT_EQ(a->ave(row::big_mode, 2), 8.0f);
  // Column 1 of the reported table is the best solution alone, column 2 the average.
  EXPECT_EQ(a->ave(row::tau_total + 1, 1), 0.9f);
  // The scratch table holds the good solutions in order of error, so column 1 is solution 9 and
  // column 3 is solution 15.
  EXPECT_EQ(a->scratch(row::tau_total, 1), 0.9f);
  EXPECT_EQ(a->scratch(row::tau_total, 3), 1.5f);
}

TEST(AverageOutput, TwoGoodSolutionsArePlainlyAveraged) {
  std::vector<float> err(20, 9.0f), val(20, 50.0f);
  err[0] = 0.5f;
  err[19] = 2.5f;
  val[0] = 1.0f;
  val[19] = 2.0f;
  const auto a = average(*table_of(err, val));
  EXPECT_EQ(a->qcontrol, 0);
  EXPECT_EQ(a->ave(row::tau_total, 2), 1.5f);
}

TEST(AverageOutput, WeightedMeanOfTheThreeBest) {
  std::vector<float> err(20, 9.0f), val(20, 50.0f);
  // Only this error is within 3, and one good solution is not enough for a plain mean. The three
  // best are weighted by 1 / error squared instead: (0.25 * 1 + 0.0625 * 4 + 0.0625 * 4) / 0.375 =
  // 2, and code 8 marks the result.
  err[5] = 2.0f;
  err[6] = 4.0f;
  err[7] = 4.0f;
  val[5] = 1.0f;
  val[6] = 4.0f;
  val[7] = 4.0f;
  const auto a = average(*table_of(err, val));
  EXPECT_EQ(a->qcontrol, 8);
  EXPECT_EQ(a->ave(row::tau_total, 2), 2.0f);  // weights 0.25, 0.0625, 0.0625
  EXPECT_EQ(a->ave(row::small_mode, 2), 2.0f);  // column 6
}

TEST(AverageOutput, ZeroErrorGetsNoWeight) {
  std::vector<float> err(20, 9.0f), val(20, 50.0f);
  // An error of 0 would make the weight 1 / 0, so this solution is left out of the mean, and its
  // value of 1000 would show if it were not. It still ranks first and supplies the modes: column
  // 11 has small mode 3 and big mode 5.
  err[10] = 0.0f;  // best, column 11
  err[11] = 4.0f;
  err[12] = 8.0f;
  val[10] = 1000.0f;
  val[11] = 1.0f;
  val[12] = 4.0f;
  const auto a = average(*table_of(err, val));
  EXPECT_EQ(a->qcontrol, 8);
  const float e1 = 1.0f / (4.0f * 4.0f), e2 = 1.0f / (8.0f * 8.0f);
  // Written in the order of accumulation, with 0 from the best solution first; it comes to about
  // 1.6.
  EXPECT_EQ(a->ave(row::tau_total, 2), (4.0f * e2 + (1.0f * e1 + 0.0f)) / (e2 + (e1 + 0.0f)));
  EXPECT_EQ(a->ave(row::small_mode, 2), 3.0f);
  EXPECT_EQ(a->ave(row::big_mode, 2), 5.0f);

  std::vector<float> none(20, 0.0f);
  const auto z = average(*table_of(none, val));  // all errors zero: all twenty good
  EXPECT_EQ(z->qcontrol, 0);
  // NaN fails the test against 3, so no solution is good, and with no weights at all the mean is
  // 0, not 0 / 0.
  std::vector<float> nan_err(20, std::numeric_limits<float>::quiet_NaN());
  const auto n = average(*table_of(nan_err, val));  // none selected, none weighted
  EXPECT_EQ(n->qcontrol, 8);
  EXPECT_EQ(n->ave(row::tau_total, 2), 0.0f);
}

TEST(StoreOther, RowsOfOneColumn) {
  ocean::DerivedQuantities q{};
  q.mass_con_ocean = 1000000.0f;
  q.ccn = 12.5f;
  q.effradius = 0.3f;
  for (int b = 1; b <= 7; ++b) {
    q.assym(b) = 0.7f;
    q.backscatt(b) = 0.1f;
    q.ref_flux(b) = 0.01f * b;
    q.trans_flux(b) = 0.9f;
  }
  ocean::One one{};
  ocean::Array<float, 7> wave{};
  const float w[7] = {0.47f, 0.55f, 0.66f, 0.87f, 1.24f, 1.64f, 2.13f};
  for (int b = 1; b <= 7; ++b) {
    wave(b) = w[b - 1];
    one.tau_wav_total(b) = 0.1f / w[b - 1];  // proportional to wavelength^-1
    one.tau_wav_small(b) = 0.04f / w[b - 1];
    one.tau_wav_big(b) = 0.06f / w[b - 1];
    one.ref_meas(b) = 0.02f * b;
  }
  one.small_weight = 0.25f;
  one.qcontrol = 3;
  auto table = std::make_unique<SolutionTable>();
  ocean::store_other(q, 0.005f, 12, 150.0f, *table, 77, 3, 2, wave, one);
  const SolutionTable& t = *table;
  EXPECT_EQ(t(1, 12), 3.0f);
  // Big mode 2 is filed as 2 + 4 = 6, numbered on from the four small modes.
  EXPECT_EQ(t(77, 12), 6.0f);
  EXPECT_EQ(t(2, 12), 150.0f);
  EXPECT_EQ(t(24, 12), 4.1887903f);
  // The 0.005 passed in is stored times 100.
  EXPECT_EQ(t(56, 12), 0.5f);
  EXPECT_EQ(t(57, 12), 0.25f);
  // Thickness falling as 1 / wavelength has exponent 1; the logarithms round, so the check allows
  // a small difference.
  EXPECT_NEAR(t(40, 12), 1.0f, 1e-5f);
  EXPECT_NEAR(t(41, 12), 1.0f, 1e-5f);
  // The small mode's share of the thickness in band 2, about 0.04 / 0.1 = 0.4, is kept apart from
  // the weight 0.25 in row 57.
  EXPECT_EQ(t(58, 12), one.tau_wav_small(2) / one.tau_wav_total(2));
  EXPECT_EQ(t(75, 12), 3.0f);
  EXPECT_EQ(t(76, 12), 0.3f);
  for (int b = 1; b <= 7; ++b) {
    EXPECT_EQ(t(2 + b, 12), one.tau_wav_total(b));
    EXPECT_EQ(t(61 + b - 1, 12), one.ref_meas(b));
    EXPECT_EQ(t(42 + b - 1, 12), q.ref_flux(b));
  }
  for (int r : {59, 60, 68, 69, 70, 71, 72, 73, 74}) EXPECT_EQ(t(r, 12), 0.0f) << r;
  // The table starts zeroed, so a nonzero mode here would mean a write outside column 12.
  for (int c = 1; c <= 20; ++c)
    if (c != 12) {
      EXPECT_EQ(t(1, c), 0.0f);
    }

  // Non-positive thicknesses: the conditional rows hold -999.
  one.tau_wav_total(2) = 0.0f;
  ocean::store_other(q, 0.005f, 1, 150.0f, *table, 77, 1, 1, wave, one);
  EXPECT_EQ(t(40, 1), -999.0f);
  EXPECT_EQ(t(58, 1), -999.0f);
  EXPECT_NE(t(41, 1), -999.0f);
  // Row 41 does not use band 2 and was still valid above; it turns to -999 once band 7 is
  // negative.
  one.tau_wav_total(7) = -0.1f;
  ocean::store_other(q, 0.005f, 1, 150.0f, *table, 77, 1, 1, wave, one);
  EXPECT_EQ(t(41, 1), -999.0f);
  // Equal thickness in bands 2 and 4 gives a zero exponent.
  one.tau_wav_total(2) = one.tau_wav_total(4) = 0.2f;
  ocean::store_other(q, 0.005f, 1, 150.0f, *table, 77, 1, 1, wave, one);
  EXPECT_EQ(t(40, 1), 0.0f);
}

}  // namespace
