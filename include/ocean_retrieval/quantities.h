// The 77 reported quantities of a retrieval, by the names of the batch
// program's columns. Result::reported and Result::spread hold quantity q at
// index(q), which is its row of the solution table less one.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ocean {

inline constexpr int kBands = 7;        // 0.47, 0.55, 0.66, 0.87, 1.24, 1.64, 2.13 um
inline constexpr int kQuantities = 77;  // rows of the solution table

enum class Quantity : int {
  ISML = 0,  // small mode of the best solution (1..4)
  SCAT,      // scattering angle
  T470, T550, T660, T870, T1240, T1640, T2140,  // total optical thickness
  TAU_SMALL_470, TAU_SMALL_550, TAU_SMALL_660, TAU_SMALL_870, TAU_SMALL_1240, TAU_SMALL_1640, TAU_SMALL_2140,
  TAU_BIG_470, TAU_BIG_550, TAU_BIG_660, TAU_BIG_870, TAU_BIG_1240, TAU_BIG_1640, TAU_BIG_2140,
  MASS, CCN,
  ASYM_470, ASYM_550, ASYM_660, ASYM_870, ASYM_1240, ASYM_1640, ASYM_2140,
  BACKSCATT_470, BACKSCATT_550, BACKSCATT_660, BACKSCATT_870, BACKSCATT_1240, BACKSCATT_1640, BACKSCATT_2140,
  ANG_550_870, ANG_870_2140,
  REFFLUX_470, REFFLUX_550, REFFLUX_660, REFFLUX_870, REFFLUX_1240, REFFLUX_1640, REFFLUX_2140,
  TRANSFLUX_470, TRANSFLUX_550, TRANSFLUX_660, TRANSFLUX_870, TRANSFLUX_1240, TRANSFLUX_1640, TRANSFLUX_2140,
  ERR,  // fitting error, percent
  SMW,  // small-mode weighting
  FMF_550, CLOUD_FRAC, N_OBS_550,
  REF_470, REF_550, REF_660, REF_870, REF_1240, REF_1640, REF_2140,
  REF_SDEV_470, REF_SDEV_550, REF_SDEV_660, REF_SDEV_870, REF_SDEV_1240, REF_SDEV_1640, REF_SDEV_2140,
  Q_FIT, REFF,
  IBIG,  // big mode of the best solution plus 4 (5..9)
};

static_assert(static_cast<int>(Quantity::IBIG) == kQuantities - 1);

// Position of q in Result::reported and Result::spread.
constexpr std::size_t index(Quantity q) { return static_cast<std::size_t>(q); }

// A quantity with its column name and its row of the solution table (1..77).
struct QuantityInfo {
  Quantity quantity;
  std::string_view name;  // e.g. "TAU_SMALL_550"
  int row;
};

// All 77 quantities in row order.
std::span<const QuantityInfo> quantities();

// Column name of q.
std::string_view quantity_name(Quantity q);

}  // namespace ocean
