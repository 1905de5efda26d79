/*
 * Copies values field by field between the library's observation and result types and the plain
 * records that the run flow reads and prints. Observations go in through record_of and results
 * come out through set_line_values, while line_of leads back to a record for printing. No value is
 * checked, converted in unit or rounded on purpose.
 */
#include "api/records.h"

namespace ocean {

ObservationRecord record_of(const Observation& obs) {
  ObservationRecord o;
  o.mthet0 = obs.solar_zenith;
  o.azm0 = obs.solar_azimuth;
  o.mthet = obs.view_zenith;
  o.azm = obs.view_azimuth;
  o.ugrd = obs.wind_u;
  o.vgrd = obs.wind_v;
  for (int b = 0; b < kBands; ++b) o.ref_meas[b] = obs.reflectance[static_cast<size_t>(b)];
  return o;
}

Observation observation_of(const ObservationRecord& r) {
  Observation o;
  o.solar_zenith = r.mthet0;
  o.solar_azimuth = r.azm0;
  o.view_zenith = r.mthet;
  o.view_azimuth = r.azm;
  o.wind_u = r.ugrd;
  o.wind_v = r.vgrd;
  for (int b = 0; b < kBands; ++b) o.reflectance[static_cast<size_t>(b)] = r.ref_meas[b];
  return o;
}

ResultRecord line_of(const Result& r) {
  ResultRecord rec;
  rec.mthet0 = r.solar_zenith;
  rec.mthet = r.view_zenith;
  rec.mphi = r.relative_azimuth;
  rec.mscatt = r.scattering_angle;
  for (int b = 0; b < kBands; ++b) rec.tau[b] = r.aot[static_cast<size_t>(b)];
  rec.isml = r.small_mode;
  rec.ibig = r.big_mode;
  rec.smw = r.small_mode_weighting;
  rec.err = r.fitting_error;
  rec.q = r.error_code;
  rec.qc = r.quality_level;
  return rec;
}

// Mirror of line_of: a field added to one must be added to the other, or it is lost between
// retrieval and printing.
void set_line_values(const ResultRecord& line, Result& r) {
  r.solar_zenith = line.mthet0;
  r.view_zenith = line.mthet;
  r.relative_azimuth = line.mphi;
  r.scattering_angle = line.mscatt;
  for (int b = 0; b < kBands; ++b) r.aot[static_cast<size_t>(b)] = line.tau[b];
  r.small_mode = line.isml;
  r.big_mode = line.ibig;
  r.small_mode_weighting = line.smw;
  r.fitting_error = line.err;
  r.error_code = line.q;
  r.quality_level = line.qc;
}

// Not a recursion: line_of yields a ResultRecord, which selects the overload for records.
void append_result_line(const Result& r, std::string& out) { append_result_line(line_of(r), out); }

}  // namespace ocean
