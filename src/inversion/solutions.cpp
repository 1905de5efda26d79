/*
 * Stores fitted solutions as columns of a table and reduces that table to the reported result.
 * store_other writes one column per solution; once all kSolutions columns are filled,
 * average_output ranks them by fitting error, reports the best in column 1 and an average in
 * column 2. Ranking goes through an index array, so the columns themselves stay where they are.
 * The error is stored times 100, and the averaging limit is in that scale.
 */
#include "inversion/solutions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "interp/lanes.h"

namespace ocean {

// These depend on the wavelengths alone, so one result serves many solutions. For 0.55, 0.87 and
// 2.13 um they are about 0.459 and 0.895.
AngstromBands angstrom_bands(const Array<float, 7>& wave) {
  return AngstromBands{std::log(wave(4) / wave(2)), std::log(wave(7) / wave(4))};
}

void store_other(const DerivedQuantities& q, float funmin, int32_t nsolution, float mscatt, SolutionTable& array,
                 int32_t nrow, int32_t ismall, int32_t ibig, const Array<float, 7>& wave, const One& one) {
  store_other(q, funmin, nsolution, mscatt, array, nrow, ismall, ibig, angstrom_bands(wave), one);
}

void store_other(const DerivedQuantities& q, float funmin, int32_t nsolution, float mscatt, SolutionTable& array,
                 int32_t nrow, int32_t ismall, int32_t ibig, const AngstromBands& ln_wave, const One& one) {
  // The column is built by row number from 1, element 0 staying unused, and only its first nrow
  // rows are copied to the table at the end.
  float v[kRows + 1] = {};
  v[row::small_mode] = static_cast<float>(ismall);
  v[row::scattering] = mscatt;
  for (int b = 1; b <= 7; ++b) {
    v[row::tau_total + b - 1] = one.tau_wav_total(b);
    v[row::tau_small + b - 1] = one.tau_wav_small(b);
    v[row::tau_big + b - 1] = one.tau_wav_big(b);
  }
  v[row::mass] = q.mass_con_ocean / 1000000.0f * 4.1887903f;
  v[row::ccn] = q.ccn;
  for (int b = 1; b <= 7; ++b) {
    v[row::assym + b - 1] = q.assym(b);
    v[row::backscatt + b - 1] = q.backscatt(b);
  }
  const Array<float, 7>& tot = one.tau_wav_total;
  // The logarithm needs both thicknesses positive; -999 marks a missing exponent. Thicknesses 0.30
  // and 0.20 give ln(1.5) / 0.459 = 0.88.
  v[row::angstrom_550_870] = (tot(2) > 0.0f && tot(4) > 0.0f)
                                 ? std::log(tot(2) / tot(4)) / ln_wave.ln_870_550
                                 : -999.0f;
  v[row::angstrom_870_2130] = (tot(4) > 0.0f && tot(7) > 0.0f)
                                  ? std::log(tot(4) / tot(7)) / ln_wave.ln_2130_870
                                  : -999.0f;
  for (int b = 1; b <= 7; ++b) {
    v[row::ref_flux + b - 1] = q.ref_flux(b);
    v[row::trans_flux + b - 1] = q.trans_flux(b);
  }
  // An error of 0.025 is stored as 2.5, which average_output compares with its limit of 3.0.
  v[row::fit_error] = funmin * 100.0f;
  v[row::small_weight] = one.small_weight;
  v[row::fine_fraction] = tot(2) > 0.0f ? one.tau_wav_small(2) / tot(2) : -999.0f;
  v[row::cloud_fraction] = 0.0f;
  v[row::n_obs_550] = 0.0f;
  for (int b = 1; b <= 7; ++b) {
    v[row::ref_meas + b - 1] = one.ref_meas(b);
    v[row::ref_meas_sdev + b - 1] = 0.0f;
  }
  v[row::qcontrol] = static_cast<float>(one.qcontrol);
  v[row::effradius] = q.effradius;
  // Big modes are stored with 4 added, so ibig 1 becomes 5, while the small mode keeps its own
  // number.
  v[row::big_mode] = static_cast<float>(ibig + 4);
  for (int r = 1; r <= nrow && r <= kRows; ++r) array(r, nsolution) = v[r];
}

// Quicksort on indices, with insertion sort for ranges of at most 7 keys. arr is left unchanged
// and indx receives 1-based positions in ascending order of key: keys 3, 1, 2 give 2, 3, 1.
void indexx(int n, const float* arr, int32_t* indx) {
  constexpr int M = 7;
  constexpr int NSTACK = 50;
  // 1-based views of arr and indx.
  auto a = [&](int32_t i) { return arr[i - 1]; };
  auto ix = [&](int i) -> int32_t& { return indx[i - 1]; };
  int32_t istack[NSTACK + 1];
  for (int j = 1; j <= n; ++j) ix(j) = j;
  int jstack = 0, l = 1, ir = n;
  for (;;) {
    if (ir - l < M) {
      for (int j = l + 1; j <= ir; ++j) {
        const int32_t indxt = ix(j);
        const float v = a(indxt);
        int i = j - 1;
        for (; i >= l; --i) {
          // Stopping at an equal key keeps ties in their present order within a short range.
          if (a(ix(i)) <= v) break;
          ix(i + 1) = ix(i);
        }
        ix(i + 1) = indxt;
      }
      if (jstack == 0) return;
      ir = istack[jstack];
      l = istack[jstack - 1];
      jstack -= 2;
    } else {
      // The middle key is brought to l + 1, then the three exchanges leave key(l) <= key(l + 1) <=
      // key(ir). The median becomes the pivot, and the outer two stop the scans below, which
      // therefore need no bounds test.
      const int k = (l + ir) / 2;
      std::swap(ix(k), ix(l + 1));
      if (a(ix(l)) > a(ix(ir))) std::swap(ix(l), ix(ir));
      if (a(ix(l + 1)) > a(ix(ir))) std::swap(ix(l + 1), ix(ir));
      if (a(ix(l)) > a(ix(l + 1))) std::swap(ix(l), ix(l + 1));
      int i = l + 1, j = ir;
      const int32_t indxt = ix(l + 1);
      const float v = a(indxt);
      for (;;) {
        do ++i; while (a(ix(i)) < v);
        do --j; while (a(ix(j)) > v);
        if (j < i) break;
        std::swap(ix(i), ix(j));
      }
      // The pivot moves to j, its final place, and belongs to neither remaining part.
      ix(l + 1) = ix(j);
      ix(j) = indxt;
      jstack += 2;
      if (jstack > NSTACK) {
        // Cannot happen for the 20 solutions of a run (at most 4 entries).
        std::fputs("NSTACK too small in INDEXX\n", stderr);
        std::exit(2);
      }
      // The larger part is stacked and the smaller one sorted first, which keeps the stack depth
      // near log2(n).
      if (ir - i + 1 >= j - l) {
        istack[jstack] = ir;
        istack[jstack - 1] = i;
        ir = j - 1;
      } else {
        istack[jstack] = j - 1;
        istack[jstack - 1] = l;
        l = i;
      }
    }
  }
}

// Sample deviation with divisor n - 1, for n of at least 1. Values 1 and 3 give mean 2 and
// deviation sqrt(2 / 1) = 1.41. A single value has s = 0 and takes the zero branch, avoiding 0 /
// 0.
void ave_std(const float* data, int n, float& ave, float& sdev) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum = sum + data[i];
  ave = sum / static_cast<float>(n);
  float s = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d = data[i] - ave;
    s = s + d * d;
  }
  sdev = s > 0.0f ? std::sqrt(s / static_cast<float>(n - 1)) : 0.0f;
}

void ave_std_of_rows(const SolutionTable& table, int32_t nrow, int n, float* ave, float* sdev) {
  using namespace lanes;
  const float count = static_cast<float>(n), divisor = static_cast<float>(n - 1);
  int r = 1;
  // Four rows share one pass over the solutions, and the leftover rows go through ave_std: with
  // nrow = 10, rows 9 and 10 do. Results are stored by row number, so element 0 of ave and sdev is
  // not written.
  for (; r + 3 <= nrow && r + 3 <= kRows; r += 4) {
    F4 sum = splat(0.0f);
    for (int k = 1; k <= n; ++k) sum = sum + load(table.at(r, k));
    const F4 mean = sum / splat(count);
    F4 s = splat(0.0f);
    for (int k = 1; k <= n; ++k) {
      const F4 d = load(table.at(r, k)) - mean;
      s = s + d * d;
    }
    store(ave + r, mean);
    store(sdev + r, keep(s > splat(0.0f), sqrt(s / splat(divisor))));
  }
  for (; r <= nrow && r <= kRows; ++r) {
    float data[kSolutions];
    for (int k = 1; k <= n; ++k) data[k - 1] = table(r, k);
    ave_std(data, n, ave[r], sdev[r]);
  }
}

void average_output(const SolutionTable& array, int32_t nrow, ReportedTable& ave_array, SolutionTable& new_array,
                    One& one) {
  float arr1[kSolutions];
  int32_t indx[kSolutions];
  for (int j = 1; j <= kSolutions; ++j) arr1[j - 1] = array(row::fit_error, j);
  indexx(kSolutions, arr1, indx);
  const int32_t best = indx[0];
  for (int r = 1; r <= nrow; ++r) ave_array(r, 1) = array(r, best);

  int inum = 0;
  // Following the ranking puts the accepted columns into new_array by ascending error; columns
  // beyond inum are not written.
  for (int j = 1; j <= kSolutions; ++j) {
    const int32_t c = indx[j - 1];
    if (array(row::fit_error, c) <= 3.0f) {
      ++inum;
      for (int r = 1; r <= nrow; ++r) new_array(r, inum) = array(r, c);
    }
  }

  float mean[kRows + 1] = {}, sdev[kRows + 1];
  if (inum >= 2) ave_std_of_rows(new_array, nrow, inum, mean, sdev);
  for (int r = 1; r <= nrow; ++r) {
    float value;
    if (inum >= 2) {
      one.qcontrol = 0;
      value = mean[r];
    } else {
      // With fewer than two accepted solutions, the three best are averaged with weights 1 / e^2,
      // even those above the limit. Errors 4, 5 and 10 weigh 0.0625, 0.04 and 0.01, so values 1, 2
      // and 3 give 0.1725 / 0.1125 = 1.53.
      one.qcontrol = 8;
      float epsilon[3];
      float tot_epsilon = 0.0f, tot_data = 0.0f;
      int n_number = 0;
      for (int k = 1; k <= 3; ++k) {
        const float e = array(row::fit_error, indx[k - 1]);
        if (e > 0.0f) {
          ++n_number;
          epsilon[n_number - 1] = 1.0f / (e * e);
          tot_epsilon = epsilon[n_number - 1] + tot_epsilon;
          tot_data = array(r, indx[k - 1]) * epsilon[n_number - 1] + tot_data;
        }
      }
      value = tot_epsilon > 0.0f ? tot_data / tot_epsilon : 0.0f;
    }
    ave_array(r, 2) = value;
    // Mode numbers are labels, and a mean of modes 1 and 4 would name none, so the best solution's
    // numbers replace it.
    if (r == row::small_mode || r == row::big_mode) ave_array(r, 2) = array(r, best);
  }
}

}  // namespace ocean
