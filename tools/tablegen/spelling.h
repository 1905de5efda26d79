// How the generator spells the lines and fields of a table file: plain text,
// or any of the legal forms the format options enable, drawn reproducibly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "rng.h"
#include "tablegen.h"

namespace tablegen {

// Writes one file: lines are assembled in a column buffer and appended to
// the output with the chosen line end.
class FileText {
 public:
  FileText(const FormatOptions& f, uint64_t seed, std::string& out) : f_(f), rng_(seed), out_(out) {}

  // A skipped line: a label in the plain form, anything at all when noisy.
  void skipped(const char* label);
  // A line whose fields are read: begin, fields, end. The label (plain form
  // only) goes to column label_col and must lie outside every field of the
  // line; a field overwrites whatever stands in its columns.
  void begin(const char* label = nullptr, int label_col = 1, const char* label2 = nullptr, int label2_col = 0);
  void real(int first, int last, int64_t k, int d);
  void integer(int first, int last, int32_t v);
  void end();
  void raw_line(const std::string& s) {
    out_ += s;
    eol();
  }
  void raw_text(const std::string& s) { out_ += s; }
  int lines() const { return lines_; }

 private:
  static constexpr int kCols = 160;
  void eol() {
    if (f_.crlf) out_ += '\r';
    out_ += '\n';
    ++lines_;
  }
  void put(int col, const std::string& s) {
    for (size_t i = 0; i < s.size() && col + static_cast<int>(i) <= kCols; ++i) line_[col - 1 + i] = s[i];
    len_ = std::max(len_, std::min(kCols, col - 1 + static_cast<int>(s.size())));
  }
  void stamp(int first, int last, const std::string& s);
  std::string spell_real(int64_t k, int d, int width);
  std::string spell_int(int32_t v, int width);
  std::string noise_line();

  const FormatOptions& f_;
  Rng rng_;
  std::string& out_;
  char line_[kCols];
  int len_ = 0;
  int lines_ = 0;
};

// A value for an earlier block, different from the final count k and
// fitting the same field of `width` columns with d decimals.
int64_t decoy(int64_t k, int width, int d, uint64_t salt);

}  // namespace tablegen
