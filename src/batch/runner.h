// The batch program's text front end over retrieve_many, one block of input
// lines at a time: the lines of a block are read into observations, the
// library retrieves them as arrays, and their result lines are formatted, in
// input order whatever the thread count. Reading and formatting run on
// several threads too, in one pass that formats the block retrieved last
// while it reads the next. One set of threads serves the whole run.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch/lines.h"
#include "batch/summary.h"
#include "ocean_retrieval/ocean_retrieval.h"
#include "os/parallel.h"
#include "text/input_splitter.h"

namespace ocean::batch {

// Room for the values of one block, kept from block to block. New room is
// value-initialised by several threads side by side: the first touch of tens
// of megabytes (page faults and all) would cost one thread alone a tenth of
// a block's retrieval.
template <class T>
class BlockStorage {
 public:
  BlockStorage() = default;
  ~BlockStorage();
  BlockStorage(const BlockStorage&) = delete;
  BlockStorage& operator=(const BlockStorage&) = delete;

  // Room for n values, made by each(count, body) running body over [0,
  // count) on several threads; what was held is lost when the room grows.
  template <class Each>
  void reserve(size_t n, const Each& each);
  std::span<T> first(size_t n) const { return {data_, n}; }

 private:
  T* data_ = nullptr;
  size_t capacity_ = 0;
};

class BatchRunner {
 public:
  BatchRunner(const Tables& tables, int threads, bool all_quantities);
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Formats the block retrieved last, if any (its result lines are appended
  // to out and it is added to summary, whatever follows), and reads lines,
  // which may be none, as the block to retrieve next. When a line does not
  // read, returns false with error set to the first such line in input
  // order; that block is then not retrieved.
  bool format_and_read(std::span<const InputLine> lines, std::string& out, BatchSummary& summary,
                       LineError& error);

  // Retrieves the block read last. progress, if set, is called now and then
  // (from one thread at a time) with the number of its lines retrieved.
  void retrieve(const std::function<void(size_t)>& progress = {});

  // The three steps for lines alone: read, retrieved, their result lines
  // appended to out. False with error as format_and_read.
  bool run_block(std::span<const InputLine> lines, std::string& out, BatchSummary& summary, LineError& error,
                 const std::function<void(size_t)>& progress = {});

  int threads() const { return threads_; }

 private:
  struct Chunk;
  struct Worker;
  bool read_chunk(std::span<const InputLine> lines, Chunk& c);
  void format_chunk(Chunk& c, BatchSummary& summary);

  const Tables& tables_;
  int threads_;
  bool all_quantities_;
  BlockStorage<Observation> observations_;
  size_t read_ = 0;  // observations of the block read last
  BlockStorage<Result> results_;
  size_t retrieved_ = 0;  // results of the block retrieved last, waiting to be formatted
  std::vector<Chunk> format_chunks_, read_chunks_;
  std::vector<Worker> workers_;
  // Runs body over [0, n) on the run's threads, or on threads of its own
  // before they are started.
  void each(size_t n, const LoopBody& body);
  // The run's threads: started once the room of the first block to
  // retrieve is made (their stacks take address space too).
  std::unique_ptr<ParallelLoop> loop_;
  std::atomic<size_t> first_failed_{0};  // the first chunk to read that failed
};

}  // namespace ocean::batch
