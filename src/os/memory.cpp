/*
 * Maps more than asked, then trims to an aligned block that can later be unmapped as one range.
 */
#include "os/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace ocean {

void* map_zeroed_pages(std::size_t size, std::size_t alignment) {
  // Maps alignment bytes more than needed, then gives back the unaligned
  // head and the tail.
  const std::size_t reserve = size + alignment;
  void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up: with 2 MB alignment, a start at 3 MB becomes 4 MB, leaving a 1 MB head.
  const std::uintptr_t aligned = (start + alignment - 1) / alignment * alignment;
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = start + reserve, used_end = aligned + size;
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* pages = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: its result is ignored, since the mapping is usable without huge pages.
  madvise(pages, size, MADV_HUGEPAGE);
#endif
  return pages;
}

void unmap_pages(void* pages, std::size_t size) noexcept {
  if (pages) munmap(pages, size);
}

}  // namespace ocean
