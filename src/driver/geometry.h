// The viewing geometry of an observation, in single precision and degrees.
#pragma once

#include "shared/angles.h"

namespace ocean {

// Relative azimuth mphi = |(azm0 - azm) - 180| folded into [0, 180] (an exact
// floating-point remainder by 360 above 360, then 360 - mphi above 180);
// with a = sin(sza) sin(vza) and c = cos(sza) cos(vza):
// scattering angle mscatt = acos(cos(mphi) a - c), glint angle
// mglint = acos(c + cos(mphi) a). Non-number inputs give non-number angles.
void compute_geometry(float mthet0, float azm0, float mthet, float azm, float& mphi, float& mscatt, float& mglint);

}  // namespace ocean
