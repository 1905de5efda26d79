// The viewing geometry of an observation, in single precision and degrees.
#pragma once

namespace ocean {

// Degrees to radians and back, the single-precision constants of every angle
// conversion of the retrieval.
inline constexpr float kDegToRad = 0.017453292f;
inline constexpr float kRadToDeg = 57.295776f;

// Relative azimuth mphi = |(azm0 - azm) - 180| folded into [0, 180] (an exact
// floating-point remainder by 360 above 360, then 360 - mphi above 180);
// with a = sin(sza) sin(vza) and c = cos(sza) cos(vza):
// scattering angle mscatt = acos(cos(mphi) a - c), glint angle
// mglint = acos(c + cos(mphi) a). Non-number inputs give non-number angles.
void compute_geometry(float mthet0, float azm0, float mthet, float azm, float& mphi, float& mscatt, float& mglint);

}  // namespace ocean
