#include "batch/runner.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "batch/format.h"

namespace ocean::batch {

namespace {

// Lines per unit of reading or formatting work: a few tens of microseconds,
// so that threads stay balanced and claiming a unit costs nothing beside it.
constexpr size_t kChunkLines = 64;

// Runs work(w) for w = 0 .. threads-1, worker 0 on the calling thread, the
// others on threads of their own (fewer when no more can be started: the
// work is claimed, so the ones running share it). The first exception of
// any worker is thrown once all have ended.
template <class Work>
void run_workers(size_t threads, const Work& work) {
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto guarded = [&](size_t w) {
    try {
      work(w);
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  for (size_t w = 1; w < threads; ++w) {
    try {
      pool.emplace_back(guarded, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Values per claim when new room is initialised.
constexpr size_t kStorageClaim = 4096;

}  // namespace

template <class T>
BlockStorage<T>::~BlockStorage() {
  std::allocator<T>().deallocate(data_, capacity_);
}

template <class T>
void BlockStorage<T>::reserve(size_t n, size_t threads) {
  static_assert(std::is_trivially_destructible_v<T>);
  if (n <= capacity_) return;
  T* data = std::allocator<T>().allocate(n);
  std::allocator<T>().deallocate(data_, capacity_);
  data_ = data;
  capacity_ = n;
  const size_t claims = (n + kStorageClaim - 1) / kStorageClaim;
  std::atomic<size_t> next{0};
  run_workers(std::min(threads, claims), [&](size_t) {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < claims;)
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

// Workers claim the chunks to format, then the chunks to read, in increasing
// order, until none is left or a line has failed. A chunk claimed before the
// failing one is always finished: every chunk to format, and every chunk to
// read before the failing one, so that the failure of least line number is
// among the recorded ones.
bool BatchRunner::format_and_read(std::span<const InputLine> lines, std::string& out, BatchSummary& summary,
                                  LineError& error) {
  cut_into_chunks(retrieved_, format_chunks_);
  cut_into_chunks(lines.size(), read_chunks_);
  observations_.reserve(lines.size(), workers_.size());
  read_ = lines.size();
  for (Worker& w : workers_) w.summary = BatchSummary{};
  const size_t nformat = format_chunks_.size(), total = nformat + read_chunks_.size();
  next_chunk_.store(0);
  failed_.store(false);
  run_workers(std::min(workers_.size(), total), [&](size_t w) {
    for (;;) {
      if (failed_.load(std::memory_order_relaxed)) return;
      const size_t k = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      if (k >= total) return;
      if (k < nformat) {
        format_chunk(format_chunks_[k], workers_[w].summary);
      } else if (!read_chunk(lines, read_chunks_[k - nformat])) {
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });

  size_t size = out.size();
  for (const Chunk& c : format_chunks_) size += c.out.size();
  out.reserve(size);
  for (const Chunk& c : format_chunks_) out += c.out;
  for (const Worker& w : workers_) summary.merge(w.summary);
  retrieved_ = 0;

  if (!failed_.load()) return true;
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
  results_.reserve(read_, workers_.size());
  ManyOptions options;
  options.threads = static_cast<unsigned>(threads_);
  options.spread_and_model_reflectance = false;  // not written
  if (progress) options.progress = [&progress](size_t done, size_t) { progress(done); };
  retrieve_many(tables_, observations_.first(read_), results_.first(read_), options);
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
