// Fixed-size arrays indexed from 1 with the first index varying fastest.
//
// Every table and working array of the retrieval has a fixed shape. Array
// holds the elements inline (no allocation, zero when the enclosing object is
// value-initialised) and is the one place where a list of 1-based indices
// becomes a linear position:
//   (i1, i2, ..., ik) of extents (e1, e2, ..., ek) lies at
//   (i1 - 1) + e1 * ((i2 - 1) + e2 * (... + e(k-1) * (ik - 1))).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ocean {

template <typename T, int... E>
struct Array {
  static constexpr int rank = sizeof...(E);
  static constexpr int extent[rank] = {E...};
  static constexpr int size = (E * ...);

  T v[size];

  // Linear position (0-based) of the 1-based index list.
  template <typename... I>
  static constexpr int pos(I... idx) {
    static_assert(sizeof...(I) == rank, "wrong number of indices");
    const int i[rank] = {static_cast<int>(idx)...};
    int p = 0;
    for (int k = rank - 1; k >= 0; --k) p = p * extent[k] + (i[k] - 1);
    return p;
  }

  template <typename... I>
  constexpr T& operator()(I... idx) { return v[pos(idx...)]; }
  template <typename... I>
  constexpr const T& operator()(I... idx) const { return v[pos(idx...)]; }

  // Address of the element at the 1-based index list: the start of a run of
  // elements along the first index, as handed to routines taking a list.
  template <typename... I>
  constexpr T* at(I... idx) { return v + pos(idx...); }
  template <typename... I>
  constexpr const T* at(I... idx) const { return v + pos(idx...); }

  T* data() { return v; }
  const T* data() const { return v; }
};

}  // namespace ocean
