// The result formatter on arbitrary float bits, widths and decimals, against
// snprintf: each fixed-point and integer field, the whole result line, the
// nearest-integer rule of the mode fields and the shortest exact text.
//
// Input: byte 0 a width, byte 1 the decimals, then the raw bytes of the 13
// floats and 4 integers of a result line (missing bytes are zero).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "batch/format.h"
#include "driver/result_format.h"

namespace {

[[noreturn]] void fail(const char* what, float v, const std::string& got, const std::string& expected) {
  std::fprintf(stderr, "%s: %a gives \"%s\", expected \"%s\"\n", what, static_cast<double>(v), got.c_str(),
               expected.c_str());
  std::abort();
}

std::string aligned(const std::string& text, int w) {
  if (static_cast<int>(text.size()) > w) return std::string(static_cast<size_t>(w), '*');
  return std::string(static_cast<size_t>(w) - text.size(), ' ') + text;
}

// printf's %f on the float's exact value (a float converts to double
// exactly), with the point kept at 0 decimals.
std::string reference_fixed(float v, int w, int d) {
  if (std::isnan(v)) return aligned("NaN", w);
  if (std::isinf(v)) return aligned(v < 0 ? "-Inf" : "Inf", w);
  if (d > 80) return std::string(static_cast<size_t>(w), '*');
  char buf[160];
  std::snprintf(buf, sizeof buf, "%#.*f", d, static_cast<double>(v));
  return aligned(buf, w);
}

std::string reference_integer(int32_t v, int w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return aligned(buf, w);
}

int32_t reference_nearest(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(static_cast<double>(v));  // exact for every float
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int w = data[0] % 64;
  const int d = data[1] % 90;
  unsigned char raw[13 * 4 + 4 * 4] = {};
  std::memcpy(raw, data + 2, std::min(size - 2, sizeof raw));
  float f[13];
  int32_t n[4];
  std::memcpy(f, raw, sizeof f);
  std::memcpy(n, raw + sizeof f, sizeof n);

  for (float v : f) {
    const std::string got = ocean::format_fixed(v, w, d);
    const std::string expected = reference_fixed(v, w, d);
    if (got != expected) fail("format_fixed", v, got, expected);
    if (ocean::nearest_integer(v) != reference_nearest(v)) fail("nearest_integer", v, "", "");
    std::string exact;
    ocean::batch::append_exact(v, exact);
    if (!std::isnan(v)) {
      const float back = std::strtof(exact.c_str(), nullptr);
      if (std::memcmp(&back, &v, sizeof v) != 0) fail("append_exact does not read back", v, exact, "");
    } else if (exact != "NaN") {
      fail("append_exact", v, exact, "NaN");
    }
  }
  for (int32_t k : n)
    if (ocean::format_integer(k, w) != reference_integer(k, w)) fail("format_integer", 0, "", "");

  ocean::ResultRecord r;
  r.mthet0 = f[0];
  r.mthet = f[1];
  r.mphi = f[2];
  r.mscatt = f[3];
  std::memcpy(r.tau, f + 4, sizeof r.tau);
  r.smw = f[11];
  r.err = f[12];
  r.isml = n[0];
  r.ibig = n[1];
  r.q = n[2];
  r.qc = n[3];
  std::string expected = reference_fixed(r.mthet0, 7, 2) + "," + reference_fixed(r.mthet, 7, 2) + "," +
                         reference_fixed(r.mphi, 7, 2) + "," + reference_fixed(r.mscatt, 7, 2);
  for (float t : r.tau) expected += "," + reference_fixed(t, 7, 4);
  expected += "," + reference_integer(r.isml, 1) + "," + reference_integer(r.ibig, 1) + "," +
              reference_fixed(r.smw, 7, 4) + "," + reference_fixed(r.err, 7, 4) + "," + reference_integer(r.q, 3) +
              "," + reference_integer(r.qc, 3);
  const std::string line = ocean::format_result_line(r);
  if (line != expected) fail("format_result_line", 0, line, expected);
  if (line.size() != 115) fail("result line length", 0, line, "");
  return 0;
}
