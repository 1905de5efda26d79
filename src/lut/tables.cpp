#include "lut/tables.h"

#include <new>
#include <type_traits>

#include "os/memory.h"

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

void TablesDeleter::operator()(Tables* t) const noexcept { unmap_pages(t, mapped_size()); }

TablesPtr allocate_tables() { return TablesPtr(new (map_zeroed_pages(mapped_size(), kHugePage)) Tables); }

}  // namespace ocean
