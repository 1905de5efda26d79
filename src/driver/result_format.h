// The result line: 17 fixed-width fields, pure formatting without I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ocean {

// The 80-character header line (76 characters of names and 4 blanks), without
// its line feed.
inline constexpr std::string_view kResultHeader =
    "TH0,TH,PHI,SCAT,T470,T550,T660,T870,T1240,T1640,T2140,ISML,IBIG,SMW,ERR,Q,QC    ";

// The values of one result line.
struct ResultRecord {
  float mthet0 = 0.0f;  // TH0
  float mthet = 0.0f;   // TH
  float mphi = 0.0f;    // PHI
  float mscatt = 0.0f;  // SCAT
  float tau[7] = {};    // T470 .. T2140
  int32_t isml = 0;     // ISML
  int32_t ibig = 0;     // IBIG
  float smw = 0.0f;     // SMW
  float err = 0.0f;     // ERR
  int32_t q = 0;        // Q
  int32_t qc = 0;       // QC
};

// Fixed-point text of v with d decimals, right-aligned in width w: correctly
// rounded from the binary value (ties to even), a minus sign whenever the sign
// bit is set, NaN/Inf/-Inf spelt out, w asterisks when too wide.
std::string format_fixed(float v, int w, int d);

// Decimal text of v right-aligned in width w, w asterisks when too wide.
std::string format_integer(int32_t v, int w);

// The 115-character result line, without its line feed.
std::string format_result_line(const ResultRecord& r);

// The same fields appended to out, which needs no other memory than its own
// once it has room.
void append_fixed(float v, int w, int d, std::string& out);
void append_integer(int32_t v, int w, std::string& out);
void append_result_line(const ResultRecord& r, std::string& out);

// Nearest integer, halves away from zero (used for the mode-number fields).
int32_t nearest_integer(float v);

}  // namespace ocean
