// The table of the 20 solutions (77 quantities each), their ranking by
// fitting error and the reported values.
#pragma once

#include <cstdint>

#include "shared/one.h"
#include "inversion/invervar.h"
#include "lut/array.h"

namespace ocean {

constexpr int kRows = 77;       // quantities of one solution
constexpr int kSolutions = 20;  // mode pairs: 4 small x 5 big
using SolutionTable = Array<float, kRows, kSolutions>;
using ReportedTable = Array<float, kRows, 2>;

// Row numbers of the quantities the result line and the checks read.
namespace row {
constexpr int small_mode = 1;     // ismall
constexpr int scattering = 2;     // mscatt
constexpr int tau_total = 3;      // 3..9: total optical thickness, bands 1..7
constexpr int tau_small = 10;     // 10..16
constexpr int tau_big = 17;       // 17..23
constexpr int mass = 24;
constexpr int ccn = 25;
constexpr int assym = 26;         // 26..32
constexpr int backscatt = 33;     // 33..39
constexpr int angstrom_550_870 = 40;
constexpr int angstrom_870_2130 = 41;
constexpr int ref_flux = 42;      // 42..48
constexpr int trans_flux = 49;    // 49..55
constexpr int fit_error = 56;     // percent
constexpr int small_weight = 57;
constexpr int fine_fraction = 58;
constexpr int cloud_fraction = 59;
constexpr int n_obs_550 = 60;
constexpr int ref_meas = 61;      // 61..67
constexpr int ref_meas_sdev = 68; // 68..74
constexpr int qcontrol = 75;
constexpr int effradius = 76;
constexpr int big_mode = 77;      // ibig + 4
}  // namespace row

// Files the current solution as column nsolution of array, rows 1..nrow;
// a row whose condition fails (an Angstrom exponent or the fine fraction of a
// non-positive thickness) holds -999.
void store_other(const DerivedQuantities& q, float funmin, int32_t nsolution, float mscatt, SolutionTable& array,
                 int32_t nrow, int32_t ismall, int32_t ibig, const Array<float, 7>& wave, const One& one);

// The denominators of the Angstrom exponents, ln(wave(4) / wave(2)) and
// ln(wave(7) / wave(4)): the same for every solution of a table set.
struct AngstromBands {
  float ln_870_550;
  float ln_2130_870;
};
AngstromBands angstrom_bands(const Array<float, 7>& wave);

// store_other with the denominators formed once.
void store_other(const DerivedQuantities& q, float funmin, int32_t nsolution, float mscatt, SolutionTable& array,
                 int32_t nrow, int32_t ismall, int32_t ibig, const AngstromBands& ln_wave, const One& one);

// Ranks arr[0..n-1] through the 1-based index vector indx (quicksort with
// straight insertion below 8 entries and a stack of 50 entries), so that
// arr[indx[0]-1] <= arr[indx[1]-1] <= ... The partition and insertion steps
// decide the order of equal values.
void indexx(int n, const float* arr, int32_t* indx);

// Mean (summed from the first) and standard deviation (divisor n - 1, 0
// without spread) of data[0..n-1].
void ave_std(const float* data, int n, float& ave, float& sdev);

// ave_std of each of rows 1..nrow over columns 1..n of table, four rows at
// once: ave[r] and sdev[r] (index 0 unused).
void ave_std_of_rows(const SolutionTable& table, int32_t nrow, int n, float* ave, float* sdev);

// Column 1 of ave_array: the best solution; column 2: the reported values,
// the plain mean of the good solutions (fitting error at most 3 %) when there
// are two or more (qcontrol 0), else the inverse-squared-error weighted mean
// of the three best (qcontrol 8). Rows 1 and 77 (the modes) always come from
// the best solution. new_array receives the good solutions, best first.
void average_output(const SolutionTable& array, int32_t nrow, ReportedTable& ave_array, SolutionTable& new_array,
                    One& one);

}  // namespace ocean
