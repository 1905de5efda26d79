#include "batch/runner.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "api/many.h"
#include "batch/format.h"

namespace ocean::batch {

namespace {

// Lines per unit of reading or formatting work: a few tens of microseconds,
// so that threads stay balanced and claiming a unit costs nothing beside it.
constexpr size_t kChunkLines = 64;

// Values per claim when new room is initialised.
constexpr size_t kStorageClaim = 4096;

}  // namespace

template <class T>
BlockStorage<T>::~BlockStorage() {
  std::allocator<T>().deallocate(data_, capacity_);
}

template <class T>
template <class Each>
void BlockStorage<T>::reserve(size_t n, const Each& each) {
  static_assert(std::is_trivially_destructible_v<T>);
  if (n <= capacity_) return;
  T* data = std::allocator<T>().allocate(n);
  std::allocator<T>().deallocate(data_, capacity_);
  data_ = data;
  capacity_ = n;
  each((n + kStorageClaim - 1) / kStorageClaim, [&](size_t k, int) {
    std::uninitialized_value_construct(data + k * kStorageClaim, data + std::min(n, (k + 1) * kStorageClaim));
  });
}

// Each on cache lines of its own: threads write their chunks and workers
// side by side.
struct alignas(64) BatchRunner::Chunk {
  size_t begin = 0, end = 0;  // lines of the block
  std::string out;            // their result lines
  bool failed = false;
  LineError error;
};

struct alignas(64) BatchRunner::Worker {
  BatchSummary summary;
};

BatchRunner::BatchRunner(const Tables& tables, int threads, bool all_quantities)
    : tables_(tables), threads_(std::max(1, threads)), all_quantities_(all_quantities),
      workers_(static_cast<size_t>(threads_)) {}

void BatchRunner::each(size_t n, const LoopBody& body) {
  if (loop_)
    loop_->run(n, body);
  else
    parallel_for(n, threads_, body);
}

BatchRunner::~BatchRunner() = default;

namespace {

template <class Chunks>
void cut_into_chunks(size_t n, Chunks& chunks) {
  chunks.resize((n + kChunkLines - 1) / kChunkLines);
  for (size_t k = 0; k < chunks.size(); ++k) {
    chunks[k].begin = k * kChunkLines;
    chunks[k].end = std::min(n, (k + 1) * kChunkLines);
    chunks[k].out.clear();
    chunks[k].failed = false;
  }
}

}  // namespace

bool BatchRunner::read_chunk(std::span<const InputLine> lines, Chunk& c) {
  const std::span<Observation> observations = observations_.first(read_);
  for (size_t i = c.begin; i < c.end; ++i) {
    if (!parse_line(lines[i], observations[i], c.error)) {
      c.failed = true;
      return false;
    }
  }
  return true;
}

void BatchRunner::format_chunk(Chunk& c, BatchSummary& summary) {
  const std::span<const Result> results = results_.first(retrieved_);
  for (size_t i = c.begin; i < c.end; ++i) {
    append_result_line(results[i], all_quantities_, c.out);
    summary.add(results[i]);
  }
}

// The threads claim the chunks to format, then the chunks to read, in
// increasing order. Every chunk to format is formatted, and every chunk to
// read before the first that failed is read, so that the failure of least
// line number is among the recorded ones.
bool BatchRunner::format_and_read(std::span<const InputLine> lines, std::string& out, BatchSummary& summary,
                                  LineError& error) {
  cut_into_chunks(retrieved_, format_chunks_);
  cut_into_chunks(lines.size(), read_chunks_);
  const auto each = [this](size_t n, const LoopBody& body) { this->each(n, body); };
  observations_.reserve(lines.size(), each);
  read_ = lines.size();
  for (Worker& w : workers_) w.summary = BatchSummary{};
  const size_t nformat = format_chunks_.size(), total = nformat + read_chunks_.size();
  first_failed_.store(total);
  this->each(total, [&](size_t k, int thread) {
    if (k < nformat) {
      format_chunk(format_chunks_[k], workers_[static_cast<size_t>(thread)].summary);
    } else if (k < first_failed_.load(std::memory_order_relaxed) && !read_chunk(lines, read_chunks_[k - nformat])) {
      size_t failed = first_failed_.load(std::memory_order_relaxed);
      while (k < failed && !first_failed_.compare_exchange_weak(failed, k, std::memory_order_relaxed)) {
      }
    }
  });

  size_t size = out.size();
  for (const Chunk& c : format_chunks_) size += c.out.size();
  out.reserve(size);
  for (const Chunk& c : format_chunks_) out += c.out;
  for (const Worker& w : workers_) summary.merge(w.summary);
  retrieved_ = 0;

  if (first_failed_.load() == total) return true;
  read_ = 0;
  for (const Chunk& c : read_chunks_) {
    if (c.failed) {
      error = c.error;
      break;
    }
  }
  return false;
}

void BatchRunner::retrieve(const std::function<void(size_t)>& progress) {
  retrieved_ = 0;
  if (read_ == 0) return;
  results_.reserve(read_, [this](size_t n, const LoopBody& body) { each(n, body); });
  if (!loop_) loop_ = std::make_unique<ParallelLoop>(threads_);
  ManyOptions options;
  options.spread_and_model_reflectance = false;  // not written
  if (progress) options.progress = [&progress](size_t done, size_t) { progress(done); };
  retrieve_many(tables_, observations_.first(read_), results_.first(read_), options, *loop_);
  retrieved_ = read_;
  read_ = 0;
}

bool BatchRunner::run_block(std::span<const InputLine> lines, std::string& out, BatchSummary& summary,
                            LineError& error, const std::function<void(size_t)>& progress) {
  if (!format_and_read(lines, out, summary, error)) return false;
  retrieve(progress);
  return format_and_read({}, out, summary, error);
}

}  // namespace ocean::batch
