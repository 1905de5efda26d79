/*
 * Shares the indices of a loop among a pool of threads that sleep between loops. run() publishes
 * the body, the size and a new loop number under mutex_, wakes the pool and joins in as thread 0.
 * Each thread claims indices from next_ until they run out, then counts itself out of busy_. Calls
 * of run() on one ParallelLoop must not overlap, since they share this state.
 */
#include "os/parallel.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "os/cores.h"

namespace ocean {

ParallelLoop::ParallelLoop(int threads, const ThreadStarter& start) {
  const int wanted = threads > 0 ? threads : available_cores();
  pool_.reserve(static_cast<std::size_t>(wanted - 1));
  for (int t = 1; t < wanted; ++t) {
    std::function<void()> serve_t = [this, t] { serve(t); };
    try {
      pool_.push_back(start ? start(std::move(serve_t)) : std::thread(std::move(serve_t)));
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones running share the work
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

ParallelLoop::~ParallelLoop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : pool_) t.join();
}

// A thread of the pool: one turn of work for every loop, until the pool ends.
void ParallelLoop::serve(int thread) {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing loop numbers lets a thread that was not yet waiting at the notify still join the
      // loop, and keeps it from serving the same loop twice.
      wake_.wait(lock, [&] { return stop_ || loop_ != seen; });
      if (stop_) return;
      seen = loop_;
    }
    work(thread);
  }
}

// Claims indices of the running loop until none is left.
void ParallelLoop::work(int thread) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) break;
    try {
      (*body_)(i, thread);
    } catch (...) {
      // Pushes the counter to the end so that no new index is claimed; bodies already running
      // finish.
      next_.store(n_, std::memory_order_relaxed);
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
  // Even a thread that claimed nothing counts itself out, so none is still claiming when the next
  // run() resets next_.
  const std::lock_guard lock(mutex_);
  if (--busy_ == 0) done_.notify_all();
}

void ParallelLoop::run(std::size_t n, const LoopBody& body) {
  if (n == 0) return;
  {
    const std::lock_guard lock(mutex_);
    body_ = &body;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    busy_ = threads();
    failure_ = nullptr;
    ++loop_;
  }
  wake_.notify_all();
  work(0);
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    body_ = nullptr;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void parallel_for(std::size_t n, int threads, const LoopBody& body, const ThreadStarter& start) {
  if (n == 0) return;
  const int wanted = threads > 0 ? threads : available_cores();
  // With 3 indices and 8 threads wanted, 3 are used.
  const int used = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), n));
  if (used == 1) {
    for (std::size_t i = 0; i < n; ++i) body(i, 0);
    return;
  }
  ParallelLoop(used, start).run(n, body);
}

}  // namespace ocean
