// Memory of pages of its own, mapped from the system rather than the heap.
#pragma once

#include <cstddef>

namespace ocean {

// size bytes of zero-filled memory (an anonymous private mapping) starting on
// an alignment boundary (a power of two, a multiple of the page size), the
// system advised to back it with transparent huge pages where it offers
// them. Throws std::bad_alloc when nothing can be mapped.
void* map_zeroed_pages(std::size_t size, std::size_t alignment);

// Gives back memory of map_zeroed_pages (the same size); nullptr does nothing.
void unmap_pages(void* pages, std::size_t size) noexcept;

}  // namespace ocean
