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

void append_right_aligned(std::string_view text, int w, std::string& out) {
  const size_t width = w > 0 ? static_cast<size_t>(w) : 0;
  if (text.size() > width) {
    out.append(width, '*');
    return;
  }
  out.append(width - text.size(), ' ');
  out.append(text);
}

}  // namespace

void append_fixed(float v, int w, int d, std::string& out) {
  if (std::isnan(v)) return append_right_aligned("NaN", w, out);
  if (std::isinf(v)) return append_right_aligned(v < 0 ? "-Inf" : "Inf", w, out);
  const size_t width = w > 0 ? static_cast<size_t>(w) : 0;
  // The largest float has 39 integer digits; the buffer holds them, the sign,
  // the point and up to 80 decimals.
  if (d < 0 || d > 80) {
    out.append(width, '*');
    return;
  }
  char buf[128];
  char* p = buf;
  if (std::signbit(v)) *p++ = '-';  // -0.0 and negatives rounding to zero included
  const auto [end, ec] = std::to_chars(p, buf + sizeof buf - 1, std::fabs(v), std::chars_format::fixed, d);
  if (ec != std::errc()) {
    out.append(width, '*');
    return;
  }
  char* last = end;
  if (d == 0) *last++ = '.';  // the point is written even without decimals
  append_right_aligned(std::string_view(buf, static_cast<size_t>(last - buf)), w, out);
}

void append_integer(int32_t v, int w, std::string& out) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 11 characters at most
  append_right_aligned(std::string_view(buf, static_cast<size_t>(end - buf)), w, out);
}

std::string format_fixed(float v, int w, int d) {
  std::string s;
  append_fixed(v, w, d, s);
  return s;
}

std::string format_integer(int32_t v, int w) {
  std::string s;
  append_integer(v, w, s);
  return s;
}

void append_result_line(const ResultRecord& r, std::string& out) {
  append_fixed(r.mthet0, 7, 2, out);
  out.push_back(',');
  append_fixed(r.mthet, 7, 2, out);
  out.push_back(',');
  append_fixed(r.mphi, 7, 2, out);
  out.push_back(',');
  append_fixed(r.mscatt, 7, 2, out);
  for (float tau : r.tau) {
    out.push_back(',');
    append_fixed(tau, 7, 4, out);
  }
  out.push_back(',');
  append_integer(r.isml, 1, out);
  out.push_back(',');
  append_integer(r.ibig, 1, out);
  out.push_back(',');
  append_fixed(r.smw, 7, 4, out);
  out.push_back(',');
  append_fixed(r.err, 7, 4, out);
  out.push_back(',');
  append_integer(r.q, 3, out);
  out.push_back(',');
  append_integer(r.qc, 3, out);
}

std::string format_result_line(const ResultRecord& r) {
  std::string line;
  line.reserve(115);
  append_result_line(r, line);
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
