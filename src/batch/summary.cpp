/*
 * Counts results and their error codes, and renders the totals as one line of text. Separate
 * summaries can be filled by add and then combined by merge, which only sums, so the order of
 * merging does not change the totals.
 */
#include "batch/summary.h"

namespace ocean::batch {

void BatchSummary::add(const Result& r) {
  ++observations;
  if (r.retrieved) ++retrieved;
  if (r.low_signal_notice) ++console_lines;
  ++codes[r.error_code];
}

void BatchSummary::merge(const BatchSummary& other) {
  observations += other.observations;
  retrieved += other.retrieved;
  console_lines += other.console_lines;
  // A code not yet present here starts from zero.
  for (const auto& [code, n] : other.codes) codes[code] += n;
}

std::string summary_text(const BatchSummary& s) {
  std::string t = std::to_string(s.observations) + " observations, " + std::to_string(s.retrieved) +
                  " retrieved, " + std::to_string(s.console_lines) + " with the weak-signal notice; codes";
  if (s.codes.empty()) t += " none";
  bool first = true;
  for (const auto& [code, n] : s.codes) {
    t += first ? " " : ", ";
    first = false;
    t += std::to_string(code) + ": " + std::to_string(n);
  }
  return t;
}

}  // namespace ocean::batch
