#include "interp/angle_cascade.h"

#include <cmath>

#include "driver/geometry.h"

namespace ocean {

namespace {

Located locate_bracket(const float* grid, int32_t lo, int32_t hi, float xin) {
  float x[kMaxBracket];
  int n = 0;
  for (int32_t i = lo; i <= hi && n < kMaxBracket; ++i) x[n++] = grid[i - 1];
  return interp_locate(n, xin, x);
}

// interp_apply for a two-point list located inside or beyond it (lo = 0).
inline float apply2(const Located& at, float y1, float y2) { return (y2 - y1) * at.t + y1; }

constexpr int kStrideWs = AngleBlock::pos(2, 1, 1, 1);
constexpr int kStridePhi = AngleBlock::pos(1, 2, 1, 1);
constexpr int kStrideTh = AngleBlock::pos(1, 1, 2, 1);
constexpr int kStrideTh0 = AngleBlock::pos(1, 1, 1, 2);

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
  c.regular = k.kphip1 == k.kphim1 + 1 && k.kthep1 == k.kthem1 + 1 && k.kszap1 == k.kszam1 + 1 &&
              (k.iws2 == k.iws1 || k.iws2 == k.iws1 + 1) && c.at_phi.lo == 0 && c.at_th.lo == 0 &&
              c.at_th0.lo == 0;
  return c;
}

float cascade_value(const AngleCascade& c, const float* block) {
  return c.regular ? cascade_regular(c, block) : cascade_general(c, block);
}

float solar_zenith_cosine(float mthet0) {
  const float angle = mthet0 * kDegToRad;
  return std::cos(angle);
}

}  // namespace ocean
