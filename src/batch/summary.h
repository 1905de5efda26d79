// The counts the batch program reports when it is done.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean::batch {

// Counts over the observations retrieved so far.
struct BatchSummary {
  int64_t observations = 0;
  int64_t retrieved = 0;      // the inversion ran (a mode number was reported)
  int64_t console_lines = 0;  // weak-signal retrievals: the single program's console line
  std::map<int32_t, int64_t> codes;  // final code (column Q) -> observations

  void add(const Result& r);
  void merge(const BatchSummary& other);
};

// One line, without line feed: "12 observations, 7 retrieved, 1 with the
// weak-signal notice; codes -6: 2, 0: 5, ..." (codes in increasing order).
std::string summary_text(const BatchSummary& s);

}  // namespace ocean::batch
