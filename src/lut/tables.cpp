#include "lut/tables.h"

#include <sys/mman.h>

#include <new>
#include <type_traits>

namespace ocean {

static_assert(std::is_trivially_default_constructible_v<Tables>);
static_assert(std::is_trivially_destructible_v<Tables>);

namespace {
// Anonymous mappings are zero-filled, so the trivially constructible tables
// start at zero without a pass over 17.5 MB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t mapped_size() {
  return (sizeof(Tables) + kHugePage - 1) / kHugePage * kHugePage;
}
}  // namespace

void TablesDeleter::operator()(Tables* t) const noexcept {
  if (t) munmap(t, mapped_size());
}

TablesPtr allocate_tables() {
  void* p = mmap(nullptr, mapped_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, mapped_size(), MADV_HUGEPAGE);
#endif
  return TablesPtr(new (p) Tables);
}

}  // namespace ocean
