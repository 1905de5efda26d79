// Parallel retrieval: threads claim runs of consecutive observations and
// write their results in place (or hand them over one by one), so the
// results do not depend on the thread count or on which thread took which
// run. The first thread to stop or fail makes the others stop at their next
// look (api/stop.h), so that the call ends promptly with its exception.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/ensemble.h"
#include "api/many.h"
#include "api/result_of.h"
#include "api/stop.h"
#include "os/cores.h"
#include "os/parallel.h"

namespace ocean {

namespace {

// Observations per claim: enough that claiming costs nothing beside the
// retrievals, few enough to balance threads when costly retrievals and cheap
// rejections cluster. Results of one claim are contiguous, so threads write
// to the same cache line only at the edges of their runs.
constexpr std::size_t kRun = 32;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

class Progress {
 public:
  Progress(const ManyOptions& options, std::size_t total) : callback_(options.progress), total_(total) {}

  // Adds n finished observations; reports when the interval has passed and no
  // other thread is reporting.
  void add(std::size_t n) {
    if (!callback_) return;  // nothing counted that nobody reads
    const std::size_t done = done_.fetch_add(n, std::memory_order_relaxed) + n;
    const auto now = Clock::now();
    if (now - last_.load(std::memory_order_relaxed) < kProgressInterval) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    last_.store(now, std::memory_order_relaxed);
    callback_(done, total_);
  }

  void finish() {
    if (callback_) callback_(total_, total_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::function<void(std::size_t, std::size_t)>& callback_;
  std::size_t total_;
  // Written by every thread: on cache lines of their own, apart from the
  // claims.
  alignas(64) std::atomic<std::size_t> done_{0};
  alignas(64) std::atomic<Clock::time_point> last_{Clock::now()};
  std::mutex mutex_;
};

// The work of one run: observations begin .. end - 1 in ctx, looking at
// stop before each.
using RunBody = std::function<void(RunContext&, const StopCheck&, std::size_t, std::size_t)>;

// Runs run(ctx, stop, begin, end) over [0, n) in runs of kRun on the threads
// of loop, each thread with its own working context.
void for_each_run(std::size_t n, const ManyOptions& options, ParallelLoop& loop, const char* where,
                  const RunBody& run) {
  const std::size_t runs = (n + kRun - 1) / kRun;
  Progress progress(options, n);
  StopCheck stop(options.stop, where);
  // Made by the thread that uses it, on first use.
  std::vector<std::unique_ptr<RunContext>> contexts(static_cast<std::size_t>(loop.threads()));
  loop.run(runs, [&](std::size_t k, int thread) {
    std::unique_ptr<RunContext>& ctx = contexts[static_cast<std::size_t>(thread)];
    if (!ctx) ctx = std::make_unique<RunContext>();
    const std::size_t begin = k * kRun, end = std::min(n, begin + kRun);
    try {
      run(*ctx, stop, begin, end);
    } catch (const Abandoned&) {
      return;  // another thread's exception ends the call
    } catch (...) {
      stop.halt();
      throw;
    }
    progress.add(end - begin);
  });
  progress.finish();
}

// The same on threads of its own: as many as the options ask, no more than
// there are runs.
void for_each_run(std::size_t n, const ManyOptions& options, const char* where, const RunBody& run) {
  const std::size_t runs = (n + kRun - 1) / kRun;
  const int wanted = options.threads > 0 ? static_cast<int>(options.threads) : available_cores();
  ParallelLoop loop(static_cast<int>(std::clamp<std::size_t>(runs, 1, static_cast<std::size_t>(wanted))));
  for_each_run(n, options, loop, where, run);
}

void check_sizes(std::span<const Observation> observations, std::span<Result> results) {
  if (observations.size() != results.size())
    throw std::invalid_argument("ocean::retrieve_many: " + std::to_string(observations.size()) +
                                " observations but room for " + std::to_string(results.size()) + " results");
}

void retrieve_range(const Tables& tables, std::span<const Observation> observations, std::span<Result> results,
                    const ManyOptions& options, RunContext& ctx, const StopCheck& stop, std::size_t begin,
                    std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    stop.look();
    retrieve_into(tables, observations[i], ctx, results[i], options.spread_and_model_reflectance);
    run_ensemble(tables, observations[i], options.ensemble, ctx, results[i], &stop);
  }
}

}  // namespace

void retrieve_many(const Tables& tables, std::span<const Observation> observations, std::span<Result> results,
                   const ManyOptions& options) {
  check_sizes(observations, results);
  check_ensemble_options(options.ensemble, "ocean::retrieve_many");
  for_each_run(observations.size(), options, "ocean::retrieve_many",
               [&](RunContext& ctx, const StopCheck& stop, std::size_t begin, std::size_t end) {
                 retrieve_range(tables, observations, results, options, ctx, stop, begin, end);
               });
}

void retrieve_many(const Tables& tables, std::span<const Observation> observations, std::span<Result> results,
                   const ManyOptions& options, ParallelLoop& loop) {
  check_sizes(observations, results);
  check_ensemble_options(options.ensemble, "ocean::retrieve_many");
  for_each_run(observations.size(), options, loop, "ocean::retrieve_many",
               [&](RunContext& ctx, const StopCheck& stop, std::size_t begin, std::size_t end) {
                 retrieve_range(tables, observations, results, options, ctx, stop, begin, end);
               });
}

void retrieve_each(const Tables& tables, std::size_t n,
                   const std::function<void(std::size_t, Observation&)>& observation,
                   const std::function<void(std::size_t, const Result&)>& store, const ManyOptions& options) {
  if (!observation || !store) throw std::invalid_argument("ocean::retrieve_each: no observation or store function");
  check_ensemble_options(options.ensemble, "ocean::retrieve_each");
  for_each_run(n, options, "ocean::retrieve_each",
               [&](RunContext& ctx, const StopCheck& stop, std::size_t begin, std::size_t end) {
                 Observation obs;
                 Result result;
                 for (std::size_t i = begin; i < end; ++i) {
                   stop.look();
                   observation(i, obs);
                   retrieve_into(tables, obs, ctx, result, options.spread_and_model_reflectance);
                   run_ensemble(tables, obs, options.ensemble, ctx, result, &stop);
                   store(i, result);
                 }
               });
}

}  // namespace ocean
