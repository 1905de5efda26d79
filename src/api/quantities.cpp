/*
 * Keeps the fixed list of reported quantities, pairing every enumerator with its printed name and
 * its row number counted from 1. Callers get the whole list as a view or look up one name. The
 * lookup goes straight to a position instead of searching, so it depends on the order of the
 * entries, which a compile-time check enforces. Nothing here changes at run time, so threads may
 * read it together.
 */
#include "ocean_retrieval/quantities.h"

#include <array>

namespace ocean {

namespace {

using Q = Quantity;

// Entries stand in enumerator order and row is one more than the enumerator's value: ISML is 0
// with row 1, IBIG is 76 with row 77. A new quantity therefore needs its enumerator, its entry and
// kQuantities changed together.
constexpr QuantityInfo kQuantityTable[] = {
    {Q::ISML, "ISML", 1}, {Q::SCAT, "SCAT", 2},
    {Q::T470, "T470", 3}, {Q::T550, "T550", 4}, {Q::T660, "T660", 5}, {Q::T870, "T870", 6},
    {Q::T1240, "T1240", 7}, {Q::T1640, "T1640", 8}, {Q::T2140, "T2140", 9},
    {Q::TAU_SMALL_470, "TAU_SMALL_470", 10}, {Q::TAU_SMALL_550, "TAU_SMALL_550", 11},
    {Q::TAU_SMALL_660, "TAU_SMALL_660", 12}, {Q::TAU_SMALL_870, "TAU_SMALL_870", 13},
    {Q::TAU_SMALL_1240, "TAU_SMALL_1240", 14}, {Q::TAU_SMALL_1640, "TAU_SMALL_1640", 15},
    {Q::TAU_SMALL_2140, "TAU_SMALL_2140", 16},
    {Q::TAU_BIG_470, "TAU_BIG_470", 17}, {Q::TAU_BIG_550, "TAU_BIG_550", 18},
    {Q::TAU_BIG_660, "TAU_BIG_660", 19}, {Q::TAU_BIG_870, "TAU_BIG_870", 20},
    {Q::TAU_BIG_1240, "TAU_BIG_1240", 21}, {Q::TAU_BIG_1640, "TAU_BIG_1640", 22},
    {Q::TAU_BIG_2140, "TAU_BIG_2140", 23},
    {Q::MASS, "MASS", 24}, {Q::CCN, "CCN", 25},
    {Q::ASYM_470, "ASYM_470", 26}, {Q::ASYM_550, "ASYM_550", 27}, {Q::ASYM_660, "ASYM_660", 28},
    {Q::ASYM_870, "ASYM_870", 29}, {Q::ASYM_1240, "ASYM_1240", 30}, {Q::ASYM_1640, "ASYM_1640", 31},
    {Q::ASYM_2140, "ASYM_2140", 32},
    {Q::BACKSCATT_470, "BACKSCATT_470", 33}, {Q::BACKSCATT_550, "BACKSCATT_550", 34},
    {Q::BACKSCATT_660, "BACKSCATT_660", 35}, {Q::BACKSCATT_870, "BACKSCATT_870", 36},
    {Q::BACKSCATT_1240, "BACKSCATT_1240", 37}, {Q::BACKSCATT_1640, "BACKSCATT_1640", 38},
    {Q::BACKSCATT_2140, "BACKSCATT_2140", 39},
    {Q::ANG_550_870, "ANG_550_870", 40}, {Q::ANG_870_2140, "ANG_870_2140", 41},
    {Q::REFFLUX_470, "REFFLUX_470", 42}, {Q::REFFLUX_550, "REFFLUX_550", 43},
    {Q::REFFLUX_660, "REFFLUX_660", 44}, {Q::REFFLUX_870, "REFFLUX_870", 45},
    {Q::REFFLUX_1240, "REFFLUX_1240", 46}, {Q::REFFLUX_1640, "REFFLUX_1640", 47},
    {Q::REFFLUX_2140, "REFFLUX_2140", 48},
    {Q::TRANSFLUX_470, "TRANSFLUX_470", 49}, {Q::TRANSFLUX_550, "TRANSFLUX_550", 50},
    {Q::TRANSFLUX_660, "TRANSFLUX_660", 51}, {Q::TRANSFLUX_870, "TRANSFLUX_870", 52},
    {Q::TRANSFLUX_1240, "TRANSFLUX_1240", 53}, {Q::TRANSFLUX_1640, "TRANSFLUX_1640", 54},
    {Q::TRANSFLUX_2140, "TRANSFLUX_2140", 55},
    {Q::ERR, "ERR", 56}, {Q::SMW, "SMW", 57},
    {Q::FMF_550, "FMF_550", 58}, {Q::CLOUD_FRAC, "CLOUD_FRAC", 59}, {Q::N_OBS_550, "N_OBS_550", 60},
    {Q::REF_470, "REF_470", 61}, {Q::REF_550, "REF_550", 62}, {Q::REF_660, "REF_660", 63},
    {Q::REF_870, "REF_870", 64}, {Q::REF_1240, "REF_1240", 65}, {Q::REF_1640, "REF_1640", 66},
    {Q::REF_2140, "REF_2140", 67},
    {Q::REF_SDEV_470, "REF_SDEV_470", 68}, {Q::REF_SDEV_550, "REF_SDEV_550", 69},
    {Q::REF_SDEV_660, "REF_SDEV_660", 70}, {Q::REF_SDEV_870, "REF_SDEV_870", 71},
    {Q::REF_SDEV_1240, "REF_SDEV_1240", 72}, {Q::REF_SDEV_1640, "REF_SDEV_1640", 73},
    {Q::REF_SDEV_2140, "REF_SDEV_2140", 74},
    {Q::Q_FIT, "Q_FIT", 75}, {Q::REFF, "REFF", 76}, {Q::IBIG, "IBIG", 77},
};

// Swapping T470 and T550, for instance, fails at i = 2, where the enumerator found would be 3. The
// name strings are not compared with anything.
constexpr bool rows_in_order() {
  for (int i = 0; i < kQuantities; ++i)
    if (static_cast<int>(kQuantityTable[i].quantity) != i || kQuantityTable[i].row != i + 1) return false;
  return true;
}
// The size is tested first: with too few entries && stops there, before rows_in_order() could
// index past the end of the table.
static_assert(std::size(kQuantityTable) == kQuantities && rows_in_order());

}  // namespace

// The view refers to static storage, so it stays valid for the whole run and callers need not copy
// it.
std::span<const QuantityInfo> quantities() { return kQuantityTable; }

// Position and enumerator agree by the assertion above; q must be one of the listed quantities, as
// no bounds are checked here.
std::string_view quantity_name(Quantity q) { return kQuantityTable[index(q)].name; }

}  // namespace ocean
