/*
 * Interpolates a block of tabulated values in four nested levels: azimuth, view zenith, solar
 * zenith, then wind speed. make_angle_cascade locates the query on the four axes once, and the
 * result can be applied to many blocks. Its flags let cascade_value choose between vector lanes,
 * fixed two-point steps and general loops. cascade_values takes four blocks together and goes
 * straight to the lanes without testing the flags.
 */
#include "interp/angle_cascade.h"

#include <cmath>

#include "shared/angles.h"
#include "interp/lanes.h"

namespace ocean {

namespace {

// interp_apply for a two-point list located inside or beyond it (lo = 0).
inline float apply2(const Located& at, float y1, float y2) { return (y2 - y1) * at.t + y1; }

// Distances between neighbouring nodes along one axis. Using a position as a distance requires
// pos(1, 1, 1, 1) to be 0 and the layout to be linear in its indices.
constexpr int kStrideWs = AngleBlock::pos(2, 1, 1, 1);
constexpr int kStridePhi = AngleBlock::pos(1, 2, 1, 1);
constexpr int kStrideTh = AngleBlock::pos(1, 1, 2, 1);
constexpr int kStrideTh0 = AngleBlock::pos(1, 1, 1, 2);

// Needs c.regular: the three angle levels read exactly two nodes. The wind bracket may hold one
// node, in which case yy3[1] stays 0, so the last level goes through interp_apply instead of
// apply2.
float cascade_regular(const AngleCascade& c, const float* block) {
  const AngleBrackets& k = c.k;
  const float* p0 = block + AngleBlock::pos(k.iws1, k.kphim1, k.kthem1, k.kszam1);
  const int nws = k.iws2 - k.iws1 + 1;
  float yy3[2] = {0.0f, 0.0f};
  for (int w = 0; w < nws; ++w) {
    float yy2[2];
    for (int s = 0; s < 2; ++s) {
      float yy1[2];
      for (int v = 0; v < 2; ++v) {
        const float* p = p0 + w * kStrideWs + s * kStrideTh0 + v * kStrideTh;
        yy1[v] = apply2(c.at_phi, p[0], p[kStridePhi]);
      }
      yy2[s] = apply2(c.at_th, yy1[0], yy1[1]);
    }
    yy3[w] = apply2(c.at_th0, yy2[0], yy2[1]);
  }
  return interp_apply(c.at_ws, yy3);
}

// The first two levels of cascade_regular for a two-point wind bracket,
// the lanes holding the pairs of one level side by side: azimuth over
// (wind, view zenith) for each solar zenith, then view zenith over (solar
// zenith, wind). Lanes of the result: (solar zenith, wind) = (1, 1), (1, 2),
// (2, 1), (2, 2). Each lane does the scalar level's operations on the
// scalar's values.
lanes::F4 azimuth_and_view_zenith(const AngleCascade& c, const float* block) {
  using namespace lanes;
  static_assert(kStrideWs == 1, "the two wind speeds of a bracket lie side by side");
  const AngleBrackets& k = c.k;
  const float* p0 = block + AngleBlock::pos(k.iws1, k.kphim1, k.kthem1, k.kszam1);
  F4 yy1[2];
  for (int s = 0; s < 2; ++s) {
    const float* p = p0 + s * kStrideTh0;
    // Lanes of y1 as (wind, view zenith): (1, 1), (2, 1), (1, 2), (2, 2), at the first azimuth; y2
    // holds the same nodes at the second. Loading wind pairs in one go relies on the stride
    // asserted above.
    const F4 y1 = load_pairs(p, p + kStrideTh), y2 = load_pairs(p + kStridePhi, p + kStrideTh + kStridePhi);
    yy1[s] = (y2 - y1) * splat(c.at_phi.t) + y1;
  }
  // Regrouping puts the first view zenith of both solar zeniths in v1 and the second in v2, so one
  // step serves four lanes.
  const F4 v1 = low_halves(yy1[0], yy1[1]), v2 = high_halves(yy1[0], yy1[1]);
  return (v2 - v1) * splat(c.at_th.t) + v1;
}

// The solar-zenith level of two blocks: lanes (block, wind) = (a, 1), (a, 2),
// (b, 1), (b, 2).
lanes::F4 solar_zenith_level(const AngleCascade& c, lanes::F4 a, lanes::F4 b) {
  using namespace lanes;
  // The low half of a block's lanes is its first solar zenith, the high half its second.
  const F4 s1 = low_halves(a, b), s2 = high_halves(a, b);
  return (s2 - s1) * splat(c.at_th0.t) + s1;
}

// The wind level of four blocks from two solar-zenith levels.
lanes::F4 wind_level_of(const AngleCascade& c, lanes::F4 ab, lanes::F4 cd) {
  using namespace lanes;
  // Wind speeds alternate within the lanes, so even lanes give the first wind and odd lanes the
  // second, leaving one value per block in the order a, b, c, d.
  const F4 w1 = even_lanes(ab, cd), w2 = odd_lanes(ab, cd);
  return (w2 - w1) * splat(c.at_ws.t) + w1;
}

// A single block fills both inputs of the later levels, so the lanes end up equal and the first is
// taken.
float cascade_value_in_lanes(const AngleCascade& c, const float* block) {
  const lanes::F4 a = azimuth_and_view_zenith(c, block);
  const lanes::F4 ab = solar_zenith_level(c, a, a);
  return lanes::first_lane(wind_level_of(c, ab, ab));
}

// Handles brackets of other widths. Values are packed from index 0 whatever the table index, so
// nodes 3 and 4 land in y[0] and y[1], matching positions counted from the bracket's start. The
// kMaxBracket tests keep a wide bracket from overrunning the local arrays.
float cascade_general(const AngleCascade& c, const float* block) {
  const AngleBrackets& k = c.k;
  float yy3[kMaxBracket];
  int kk = 0;
  for (int32_t iws = k.iws1; iws <= k.iws2 && kk < kMaxBracket; ++iws) {
    float yy2[kMaxBracket];
    int ll = 0;
    for (int32_t ith0 = k.kszam1; ith0 <= k.kszap1 && ll < kMaxBracket; ++ith0) {
      float yy1[kMaxBracket];
      int mm = 0;
      for (int32_t ith = k.kthem1; ith <= k.kthep1 && mm < kMaxBracket; ++ith) {
        float y[kMaxBracket];
        int nn = 0;
        for (int32_t iphi = k.kphim1; iphi <= k.kphip1 && nn < kMaxBracket; ++iphi)
          y[nn++] = block[AngleBlock::pos(iws, iphi, ith, ith0)];
        yy1[mm++] = interp_apply(c.at_phi, y);
      }
      yy2[ll++] = interp_apply(c.at_th, yy1);
    }
    yy3[kk++] = interp_apply(c.at_th0, yy2);
  }
  return interp_apply(c.at_ws, yy3);
}

}  // namespace

AngleCascade make_angle_cascade(const Array<float, 16>& phc, const Array<float, 16>& thet,
                                const Array<float, 16>& thet0, const Array<float, 4>& wind, float mthet0,
                                float mthet, float mphi, float wspeed, const AngleBrackets& k) {
  AngleCascade c;
  c.k = k;
  c.at_phi = locate_bracket(phc.data(), k.kphim1, k.kphip1, mphi);
  c.at_th = locate_bracket(thet.data(), k.kthem1, k.kthep1, mthet);
  c.at_th0 = locate_bracket(thet0.data(), k.kszam1, k.kszap1, mthet0);
  c.at_ws = locate_bracket(wind.data(), k.iws1, k.iws2, wspeed);
  // The two-point steps ignore lo, so the angle brackets must be adjacent nodes with lo 0. Wind is
  // looser: iws1 = iws2 = 4 still counts as regular but is kept out of the lanes, which read two
  // wind speeds.
  c.regular = k.kphip1 == k.kphim1 + 1 && k.kthep1 == k.kthem1 + 1 && k.kszap1 == k.kszam1 + 1 &&
              (k.iws2 == k.iws1 || k.iws2 == k.iws1 + 1) && c.at_phi.lo == 0 && c.at_th.lo == 0 &&
              c.at_th0.lo == 0;
  c.in_lanes = c.regular && k.iws2 == k.iws1 + 1 && c.at_ws.lo == 0;
  return c;
}

float cascade_value(const AngleCascade& c, const float* block) {
  if (c.in_lanes) return cascade_value_in_lanes(c, block);
  return c.regular ? cascade_regular(c, block) : cascade_general(c, block);
}

// Requires c.in_lanes. Lane n of the result belongs to block[n].
lanes::F4 cascade_values(const AngleCascade& c, const float* const block[4]) {
  lanes::F4 level[4];
  for (int k = 0; k < 4; ++k) level[k] = azimuth_and_view_zenith(c, block[k]);
  const lanes::F4 ab = solar_zenith_level(c, level[0], level[1]);
  const lanes::F4 cd = solar_zenith_level(c, level[2], level[3]);
  return wind_level_of(c, ab, cd);
}

float solar_zenith_cosine(float mthet0) {
  const float angle = mthet0 * kDegToRad;
  return std::cos(angle);
}

}  // namespace ocean
