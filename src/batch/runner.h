// The batch program's text front end over retrieve_many, one block of input
// lines at a time: the lines are read into observations on several threads,
// the library retrieves them as arrays, and their result lines are formatted
// on several threads, in input order whatever the thread count.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "batch/lines.h"
#include "batch/splitter.h"
#include "batch/summary.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean::batch {

class BatchRunner {
 public:
  BatchRunner(const Tables& tables, int threads, bool all_quantities);
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Reads and retrieves lines, appends their result lines to out in input
  // order and adds them to summary. When a line does not read, nothing is
  // retrieved: returns false with error set to the first such line in input
  // order. progress, if set, is called now and then (from one thread at a
  // time) with the number of lines of this block retrieved.
  bool run_block(std::span<const InputLine> lines, std::string& out, BatchSummary& summary, LineError& error,
                 const std::function<void(size_t)>& progress = {});

  int threads() const { return threads_; }

 private:
  struct Chunk;
  struct Worker;
  bool parse(std::span<const InputLine> lines, LineError& error);
  void format(std::string& out, BatchSummary& summary);

  const Tables& tables_;
  int threads_;
  bool all_quantities_;
  std::vector<Observation> observations_;
  std::vector<Result> results_;
  std::vector<Chunk> chunks_;
  std::vector<Worker> workers_;
  std::atomic<size_t> next_chunk_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace ocean::batch
