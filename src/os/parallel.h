// One loop over [0, n) on several threads.
//
// The indices are claimed one at a time, in increasing order, by whichever
// thread is free, so a caller that wants results independent of the thread
// count writes each index's own place. The threads are the calling one and
// up to threads - 1 others; a thread that cannot be started is done without
// (the ones running share the work). The first exception of the body stops
// the claiming and is thrown to the caller once every thread has stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ocean {

// Starts a thread running f; throws (std::system_error) when none can be
// had. std::thread's own constructor unless a test puts another in.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The body of a loop: index i, and the number of the thread running it, in
// [0, threads()) (0: the calling thread), for per-thread working state.
using LoopBody = std::function<void(std::size_t i, int thread)>;

// Threads kept for any number of loops, one loop at a time.
class ParallelLoop {
 public:
  // threads < 1: one per core this process may run on.
  explicit ParallelLoop(int threads = 0, const ThreadStarter& start = {});
  ~ParallelLoop();
  ParallelLoop(const ParallelLoop&) = delete;
  ParallelLoop& operator=(const ParallelLoop&) = delete;

  // The threads that run the loops, the calling one included.
  int threads() const { return static_cast<int>(pool_.size()) + 1; }

  // body(i, thread) for every i in [0, n), each once.
  void run(std::size_t n, const LoopBody& body);

 private:
  void serve(int thread);
  void work(int thread);

  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // The loop running: its body, its size, the threads still in it.
  const LoopBody* body_ = nullptr;
  std::size_t n_ = 0;
  int busy_ = 0;
  unsigned long loop_ = 0;  // loops started so far
  bool stop_ = false;
  std::exception_ptr failure_;
  // The next index to claim, on a cache line of its own.
  alignas(64) std::atomic<std::size_t> next_{0};
};

// One loop on its own threads: as many as asked (threads < 1: one per
// core), but no more than n.
void parallel_for(std::size_t n, int threads, const LoopBody& body, const ThreadStarter& start = {});

}  // namespace ocean
