#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "os/cores.h"
#include "os/memory.h"
#include "os/parallel.h"

namespace ocean {
namespace {

// The cores counted and the default loop's threads follow the affinity of
// the calling thread, not the cores of the machine.
TEST(AvailableCores, FollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(available_cores(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int cores = 0, loop_threads = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    cores = available_cores();
    loop_threads = ParallelLoop().threads();
  });
  pinned.join();
  EXPECT_EQ(cores, 1);
  EXPECT_EQ(loop_threads, 1);
}

// Mapped pages start on the boundary asked for, read as zeros and take
// writes to their last byte, for alignments of one page and more.
TEST(MapZeroedPages, AlignedZeroedAndWritable) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t alignment : {page, std::size_t{64} << 10, std::size_t{2} << 20}) {
    for (const std::size_t size : {page, 3 * alignment}) {
      auto* p = static_cast<unsigned char*>(map_zeroed_pages(size, alignment));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment;
      std::size_t nonzero = 0;
      for (std::size_t i = 0; i < size; i += 97) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      std::memset(p, 0xab, size);
      EXPECT_EQ(p[size - 1], 0xab);
      unmap_pages(p, size);
    }
  }
  unmap_pages(nullptr, page);
}

}  // namespace
}  // namespace ocean
