/*
 * Builds the text of the batch output, both the header and the result lines. The two take their
 * additional columns from the same list, which keeps names and values aligned. Text is appended to
 * the caller's string, so one buffer can serve many lines.
 */
#include "batch/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "api/records.h"

namespace ocean::batch {

namespace {

// The other five of the 17 standard fields, three angles, the error code and the quality level,
// have no row. That leaves 77 - 12 = 65 extra columns.
constexpr int kStandardRows = 12;  // ISML, SCAT, T470..T2140, ERR, SMW, IBIG

bool standard_field(Quantity q) {
  switch (q) {
    case Quantity::ISML: case Quantity::SCAT:
    case Quantity::T470: case Quantity::T550: case Quantity::T660: case Quantity::T870:
    case Quantity::T1240: case Quantity::T1640: case Quantity::T2140:
    case Quantity::ERR: case Quantity::SMW: case Quantity::IBIG:
      return true;
    default:
      return false;
  }
}

using ExtraColumns = std::array<QuantityInfo, kQuantities - kStandardRows>;

// The count must match standard_field: one column too many makes at() throw, one too few would
// leave an empty entry at the end.
ExtraColumns make_extra_columns() {
  ExtraColumns columns{};
  size_t n = 0;
  for (const QuantityInfo& q : quantities())
    if (!standard_field(q.quantity)) columns.at(n++) = q;
  return columns;
}

}  // namespace

std::span<const QuantityInfo> extra_columns() {
  // Built once on first use; later calls return a view of the same array.
  static const ExtraColumns columns = make_extra_columns();
  return columns;
}

std::string batch_header(bool all_quantities) {
  const std::string_view standard = result_header();
  if (!all_quantities) return std::string(standard);
  std::string h(standard.substr(0, standard.find_last_not_of(' ') + 1));
  for (const QuantityInfo& c : extra_columns()) h.append(",").append(c.name);
  return h;
}

// NaN and infinities are handled first because to_chars would spell them nan and inf. The sign of
// a NaN is dropped.
void append_exact(float v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "Inf";
    return;
  }
  char buf[32];  // the longest shortest form of a float is 15 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_result_line(const Result& r, bool all_quantities, std::string& out) {
  ocean::append_result_line(r, out);
  if (all_quantities) {
    for (const QuantityInfo& c : extra_columns()) {
      out.push_back(',');
      append_exact(r.value(c.quantity), out);
    }
  }
  out.push_back('\n');
}

}  // namespace ocean::batch
