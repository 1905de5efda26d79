#include "os/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ocean {
namespace {

// Starts the first `good` threads asked for, then fails as a process out of
// threads does.
ThreadStarter starting_only(int good, int& asked) {
  return [good, &asked](std::function<void()> f) {
    if (asked++ >= good) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(f));
  };
}

// Every index once, whatever the threads, their number and the threads that
// could not be started; the thread numbers in [0, threads()).
TEST(ParallelLoop, EveryIndexOnceOnTheThreadsThatStarted) {
  struct Case {
    int threads, good_starts;
    std::size_t n;
  };
  for (const Case c : {Case{1, 0, 1000}, Case{4, 3, 1000}, Case{8, 2, 1000}, Case{8, 0, 1000}, Case{6, 5, 3},
                       Case{3, 2, 0}, Case{16, 15, 1}}) {
    int asked = 0;
    ParallelLoop loop(c.threads, starting_only(c.good_starts, asked));
    EXPECT_EQ(loop.threads(), std::min(c.threads, c.good_starts + 1));
    for (int round = 0; round < 3; ++round) {  // one set of threads, several loops
      std::vector<std::atomic<int>> seen(c.n);
      std::mutex m;
      std::set<int> numbers;
      loop.run(c.n, [&](std::size_t i, int thread) {
        seen[i].fetch_add(1);
        const std::lock_guard lock(m);
        numbers.insert(thread);
      });
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << c.threads << " " << i;
      for (int t : numbers) EXPECT_TRUE(t >= 0 && t < loop.threads());
    }
  }
}

// The first exception reaches the caller after every thread has stopped; the
// loop serves the next run as before.
TEST(ParallelLoop, ExceptionReachesTheCaller) {
  ParallelLoop loop(4);
  std::atomic<int> running{0}, after{0};
  EXPECT_THROW(loop.run(10000,
                        [&](std::size_t i, int) {
                          running.fetch_add(1);
                          if (i == 50) throw std::runtime_error("index 50");
                          running.fetch_sub(1);
                        }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 1);  // nothing still running once thrown
  loop.run(100, [&](std::size_t, int) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 100);
}

TEST(ParallelLoop, ParallelForUsesNoMoreThreadsThanIndices) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{500}}) {
    int asked = 0;
    std::vector<std::atomic<int>> seen(n);
    parallel_for(n, 8, [&](std::size_t i, int) { seen[i].fetch_add(1); }, starting_only(100, asked));
    EXPECT_EQ(asked, n <= 1 ? 0 : static_cast<int>(std::min<std::size_t>(n, 8)) - 1) << n;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1);
  }
  EXPECT_THROW(parallel_for(1, 8, [](std::size_t, int) { throw std::out_of_range("one"); }), std::out_of_range);
}

}  // namespace
}  // namespace ocean
