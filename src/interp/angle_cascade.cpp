#include "interp/angle_cascade.h"

#include <cmath>

namespace ocean {

namespace {
Located locate_bracket(const float* grid, int32_t lo, int32_t hi, float xin) {
  float x[kMaxBracket];
  int n = 0;
  for (int32_t i = lo; i <= hi; ++i) x[n++] = grid[i - 1];
  return interp_locate(n, xin, x);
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
  return c;
}

float to_reflectance(float v, float mthet0) {
  const float scaled = v * 3.1415927f;
  const float angle = mthet0 * 0.017453292f;
  return scaled / std::cos(angle);
}

}  // namespace ocean
