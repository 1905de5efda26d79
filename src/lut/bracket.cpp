/*
 * Angles become grid cells by arithmetic on fixed spacings, with only thet0(5) read from the grid,
 * and share one clamp that keeps the two indices adjacent; the wind cell comes from a scan and may
 * collapse to one index.
 */
#include "lut/bracket.h"

#include <cmath>

namespace ocean {

namespace {
// Cell pair of a cell number k with the upper clamp: (k, k + 1), (1, 2) for
// k <= 0, and (k - 1, k) once k + 1 exceeds upper.
void cell_pair(int32_t k, int32_t upper, int32_t& lo, int32_t& hi) {
  lo = k;
  hi = k + 1;
  if (lo <= 0) {
    lo = 1;
    hi = 2;
  }
  if (hi > upper) {
    lo = k - 1;
    hi = lo + 1;
  }
}
}  // namespace

void set_index_inter(float mthet0, float mthet, float mphi, const Array<float, 16>& thet0, int32_t& kszam1,
                     int32_t& kszap1, int32_t& kthem1, int32_t& kthep1, int32_t& kphim1, int32_t& kphip1) {
  int32_t ksza = 0;
  if (mthet0 <= thet0(5)) {
    ksza = static_cast<int32_t>(1.0f + mthet0 / 12.0f);
  } else if (mthet0 > thet0(5)) {
    // The -3 continues the numbering across the change of spacing: 48 gives cell 5 above, 54 gives
    // 6 here.
    ksza = static_cast<int32_t>(mthet0 / 6.0f - 3.0f);
  }
  cell_pair(ksza, 10, kszam1, kszap1);

  const int32_t kthe = static_cast<int32_t>(1.0f + mthet / 6.0f);
  cell_pair(kthe, 15, kthem1, kthep1);

  const int32_t kphi = static_cast<int32_t>(1.0f + mphi / 12.0f);
  cell_pair(kphi, 15, kphim1, kphip1);
}

void indx_wspeed(float ugrd, float vgrd, int32_t& iws1, int32_t& iws2, float& wspeed, Array<float, 4>& wind) {
  wspeed = std::sqrt(ugrd * ugrd + vgrd * vgrd);
  wind(1) = 2.0f;
  wind(2) = 6.0f;
  wind(3) = 10.0f;
  wind(4) = 14.0f;
  iws1 = 1;
  iws2 = iws1;
  // No early exit, so the last match wins: speed 7 passes k = 1 and 2 and leaves (2, 3).
  for (int32_t k = 1; k <= 4; ++k) {
    if (wspeed >= wind(k)) {
      iws1 = k;
      iws2 = k + 1;
    }
  }
  if (iws2 > 4) iws2 = 4;
}

}  // namespace ocean
