// Degrees to radians and back: the single-precision constants of every angle
// conversion of the retrieval.
#pragma once

namespace ocean {

inline constexpr float kDegToRad = 0.017453292f;
inline constexpr float kRadToDeg = 57.295776f;

}  // namespace ocean
