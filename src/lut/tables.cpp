#include "lut/tables.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <type_traits>

namespace ocean {

static_assert(std::is_trivially_default_constructible_v<Tables>);
static_assert(std::is_trivially_destructible_v<Tables>);

namespace {
// Anonymous mappings are zero-filled, so the trivially constructible tables
// start at zero without a pass over 17.5 MB. The tables are placed on a
// 2 MB boundary and the mapping rounded up to whole 2 MB pages, so that
// where the system offers transparent huge pages every byte of them lies on
// one: 9 page faults fill the tables instead of about 4,300, and a 2 MB page
// is zeroed in one go.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t mapped_size() { return (sizeof(Tables) + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void TablesDeleter::operator()(Tables* t) const noexcept {
  if (t) munmap(t, mapped_size());
}

TablesPtr allocate_tables() {
  // Map one huge page more than needed, then give back the unaligned head
  // and the tail.
  const std::size_t reserve = mapped_size() + kHugePage;
  void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = start + reserve, used_end = aligned + mapped_size();
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* tables = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(tables, mapped_size(), MADV_HUGEPAGE);
#endif
  return TablesPtr(new (tables) Tables);
}

}  // namespace ocean
