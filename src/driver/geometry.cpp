/*
 * Derives the scattering and glint angles from the relative azimuth, which is computed first
 * because both use its cosine.
 */
#include "driver/geometry.h"

#include <cmath>

namespace ocean {

void compute_geometry(float mthet0, float azm0, float mthet, float azm, float& mphi, float& mscatt, float& mglint) {
  mphi = std::fabs((azm0 - azm) - 180.0f);
  // Azimuths 10 and 350 give 520, then 160, the same as 350 and 10 give directly.
  if (mphi > 360.0f) mphi = std::fmod(mphi, 360.0f);
  if (mphi > 180.0f) mphi = 360.0f - mphi;

  const float a = std::sin(mthet0 * kDegToRad) * std::sin(mthet * kDegToRad);
  const float c = std::cos(mthet0 * kDegToRad) * std::cos(mthet * kDegToRad);
  const float cos_phi = std::cos(mphi * kDegToRad);
  mscatt = std::acos(cos_phi * a - c) * kRadToDeg;
  mglint = std::acos(c + cos_phi * a) * kRadToDeg;
}

}  // namespace ocean
