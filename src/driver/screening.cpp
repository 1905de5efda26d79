/*
 * Decides from the glint angle, the viewing geometry and the reflectances whether an observation
 * is retrieved, and turns the outcome into a code and a quality level. The functions share
 * one.qcontrol, where a later write replaces an earlier one, so the glint mark comes first and the
 * quality mapping last. qcontrol_special keeps the weak-signal verdict apart from those
 * overwrites.
 */
#include "driver/screening.h"

#include <cmath>

namespace ocean {

void mark_glint_band(float mglint, One& one) {
  if (mglint > 30.0f && mglint <= 40.0f) one.qcontrol = 10;
}

bool geometry_in_tables(float mthet0, float mthet, float mphi) {
  return mthet0 >= 0.0f && mthet0 <= 84.0f && mthet >= 0.0f && mthet <= 72.0f && mphi >= 0.0f && mphi <= 180.0f;
}

bool processing_gate(float mglint, One& one) {
  const float r1 = one.ref_meas(1), r3 = one.ref_meas(3);
  // The positive tests guard the division and also reject NaN; 0.03 / 0.05 = 0.6 sets the flag.
  if (mglint > 40.0f && r1 > 0.0f && r3 > 0.0f && r1 / r3 <= 0.75f) one.ratio_flag_offglint = 1;
  if (mglint <= 40.0f && r1 > 0.0f && r3 > 0.0f && r1 / r3 <= 0.95f) one.ratio_flag_inglint = 1;
  return mglint > 40.0f || one.ratio_flag_offglint == 1 || one.ratio_flag_inglint == 1;
}

void low_signal_tests(float ref_ray4, One& one, int32_t& qcontrol_special) {
  if (one.ref_meas(4) < 1.1f * ref_ray4) {
    one.qcontrol = 20;
    qcontrol_special = 1;
  } else if (one.ref_meas(4) < 1.5f * ref_ray4) {
    one.qcontrol = 3;
    qcontrol_special = 2;
  }
}

bool missing_value(const One& one) {
  // Negated so that NaN, which fails every comparison, counts as missing.
  for (int b = 2; b <= 7; ++b)
    if (!(one.ref_meas(b) < 99999.0f)) return true;
  return false;
}

bool reported_thickness_tests(float t550, int32_t qcontrol_special, One& one) {
  if (t550 > 5.0f || std::isnan(t550)) {
    one.qcontrol = -9;
    return false;
  }
  if (t550 <= -0.01f) {
    one.qcontrol = -8;
    return false;
  }
  // A thickness of -0.005 gets code 9 yet can still return true.
  if (t550 < 0.0f) one.qcontrol = 9;
  return qcontrol_special == 2;
}

void fill_qaflag_ocean(int32_t& quality_to_pass, One& one) {
  if (one.qcontrol < 0) return;
  // Ratio flags replace earlier codes: 9 with the off-glint flag becomes 14, quality 2.
  if (one.ratio_flag_inglint == 1) one.qcontrol = 12;
  if (one.ratio_flag_offglint == 1) one.qcontrol = 14;
  switch (one.qcontrol) {
    case 0: quality_to_pass = 3; break;
    case 3: quality_to_pass = 1; break;
    case 8: quality_to_pass = 1; break;
    case 9: quality_to_pass = 0; break;
    case 10: quality_to_pass = 1; break;
    case 12: quality_to_pass = 0; break;
    case 14: quality_to_pass = 2; break;
    case 20: quality_to_pass = 3; break;
    default: break;
  }
}

}  // namespace ocean
