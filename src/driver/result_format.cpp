// Fixed-width fields of the result line.
//
// std::to_chars with a precision converts the float's exact binary value to
// the nearest decimal of that many places, a tie going to the even last digit
// (0.125 -> "0.12", 0.375 -> "0.38"); no double rounding takes place.
#include "driver/result_format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace ocean {

namespace {

std::string right_aligned(std::string_view text, int w) {
  const size_t width = w > 0 ? static_cast<size_t>(w) : 0;
  if (text.size() > width) return std::string(width, '*');
  std::string field(width - text.size(), ' ');
  field.append(text);
  return field;
}

}  // namespace

std::string format_fixed(float v, int w, int d) {
  if (std::isnan(v)) return right_aligned("NaN", w);
  if (std::isinf(v)) return right_aligned(v < 0 ? "-Inf" : "Inf", w);
  // The largest float has 39 integer digits; the buffer holds them, the sign,
  // the point and up to 80 decimals.
  if (d < 0 || d > 80) return std::string(w > 0 ? static_cast<size_t>(w) : 0, '*');
  char buf[128];
  char* p = buf;
  if (std::signbit(v)) *p++ = '-';  // -0.0 and negatives rounding to zero included
  const auto [end, ec] = std::to_chars(p, buf + sizeof buf - 1, std::fabs(v), std::chars_format::fixed, d);
  if (ec != std::errc()) return std::string(w > 0 ? static_cast<size_t>(w) : 0, '*');
  char* last = end;
  if (d == 0) *last++ = '.';  // the point is written even without decimals
  return right_aligned(std::string_view(buf, static_cast<size_t>(last - buf)), w);
}

std::string format_integer(int32_t v, int w) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 11 characters at most
  return right_aligned(std::string_view(buf, static_cast<size_t>(end - buf)), w);
}

std::string format_result_line(const ResultRecord& r) {
  std::string line;
  line.reserve(115);
  auto field = [&line](const std::string& text) {
    if (!line.empty()) line.push_back(',');
    line.append(text);
  };
  field(format_fixed(r.mthet0, 7, 2));
  field(format_fixed(r.mthet, 7, 2));
  field(format_fixed(r.mphi, 7, 2));
  field(format_fixed(r.mscatt, 7, 2));
  for (float tau : r.tau) field(format_fixed(tau, 7, 4));
  field(format_integer(r.isml, 1));
  field(format_integer(r.ibig, 1));
  field(format_fixed(r.smw, 7, 4));
  field(format_fixed(r.err, 7, 4));
  field(format_integer(r.q, 3));
  field(format_integer(r.qc, 3));
  return line;
}

// Halves go away from zero. Every float has a defined result: not-a-number
// gives 0, a value beyond the int32 range the nearest end of that range.
int32_t nearest_integer(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::lround(v));
}

}  // namespace ocean
