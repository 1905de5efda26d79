// Four single-precision values side by side, one per lane, for running four
// independent computations of the same shape at once.
//
// Every operation is the IEEE single-precision operation of the scalar code,
// done on each lane: + - * / and sqrt correctly rounded, comparisons ordered
// (false when either value is not a number) unless named otherwise, no fused
// multiply-add, nothing reassociated. Code written with these operations in
// the order of a scalar routine gives, lane by lane, that routine's bits.
// Where a lane's comparison decides a step, both outcomes are formed and the
// lane keeps its own (select), so lanes never influence each other.
//
// SSE2 (every x86-64 processor) holds the four lanes in one register; other
// targets get a plain loop over the lanes with the same results.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ocean::lanes {

constexpr int kLanes = 4;

#if defined(__SSE2__)

struct F4 {
  __m128 v;
};
// A lane condition: all bits set where it holds.
struct M4 {
  __m128 v;
};

inline F4 splat(float x) { return {_mm_set1_ps(x)}; }
inline F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
inline void store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }

inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
inline F4 sqrt(F4 a) { return {_mm_sqrt_ps(a.v)}; }
// |a|: the sign bit cleared, as std::fabs.
inline F4 abs(F4 a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }

inline M4 operator<(F4 a, F4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline M4 operator<=(F4 a, F4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline M4 operator>(F4 a, F4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline M4 operator>=(F4 a, F4 b) { return {_mm_cmpge_ps(a.v, b.v)}; }
inline M4 is_number(F4 a) { return {_mm_cmpord_ps(a.v, a.v)}; }

inline M4 operator&(M4 a, M4 b) { return {_mm_and_ps(a.v, b.v)}; }
inline M4 operator|(M4 a, M4 b) { return {_mm_or_ps(a.v, b.v)}; }
// a and not b.
inline M4 and_not(M4 a, M4 b) { return {_mm_andnot_ps(b.v, a.v)}; }
inline M4 no_lane() { return {_mm_setzero_ps()}; }
inline bool every_lane(M4 m) { return _mm_movemask_ps(m.v) == 0xF; }
inline bool no_lane_of(M4 m) { return _mm_movemask_ps(m.v) == 0; }

// a where m holds, else b.
// Rearrangements (no arithmetic): [lo[0], lo[1], hi[0], hi[1]]; the low
// halves of a and b, [a0, a1, b0, b1]; their high halves, [a2, a3, b2, b3];
// their even lanes, [a0, a2, b0, b2]; their odd lanes, [a1, a3, b1, b3].
inline F4 load_pairs(const float* lo, const float* hi) {
  const __m128 l = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(lo));
  return {_mm_loadh_pi(l, reinterpret_cast<const __m64*>(hi))};
}
inline F4 low_halves(F4 a, F4 b) { return {_mm_movelh_ps(a.v, b.v)}; }
inline F4 high_halves(F4 a, F4 b) { return {_mm_movehl_ps(b.v, a.v)}; }
inline F4 even_lanes(F4 a, F4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0))}; }
inline F4 odd_lanes(F4 a, F4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1))}; }
inline float first_lane(F4 a) { return _mm_cvtss_f32(a.v); }
// Lanes 0, 1 to p[0], p[1]; lanes 2, 3 to p[0], p[1].
inline void store_low_pair(float* p, F4 a) { _mm_storel_pi(reinterpret_cast<__m64*>(p), a.v); }
inline void store_high_pair(float* p, F4 a) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), a.v); }

// What an exchange when a > b leaves: a > b ? b : a, and a > b ? a : b
// (a kept in both when either is not a number).
inline F4 exchange_low(F4 a, F4 b) { return {_mm_min_ps(b.v, a.v)}; }
inline F4 exchange_high(F4 a, F4 b) { return {_mm_max_ps(a.v, b.v)}; }

inline F4 select(M4 m, F4 a, F4 b) { return {_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))}; }
// a where m holds, else +0.
inline F4 keep(M4 m, F4 a) { return {_mm_and_ps(m.v, a.v)}; }
// The lanes of a and b together, for values of which at most one is kept
// (keep) in each lane.
inline F4 either(F4 a, F4 b) { return {_mm_or_ps(a.v, b.v)}; }

#else

struct F4 {
  float v[kLanes];
};
struct M4 {
  uint32_t v[kLanes];
};

namespace detail {
template <typename R, typename Op>
inline R each(Op op) {
  R r;
  for (int i = 0; i < kLanes; ++i) r.v[i] = op(i);
  return r;
}
inline uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
inline float from_bits(uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}
inline uint32_t all(bool b) { return b ? ~0u : 0u; }
}  // namespace detail

inline F4 splat(float x) { return detail::each<F4>([&](int) { return x; }); }
inline F4 load(const float* p) { return detail::each<F4>([&](int i) { return p[i]; }); }
inline void store(float* p, F4 a) {
  for (int i = 0; i < kLanes; ++i) p[i] = a.v[i];
}

inline F4 operator+(F4 a, F4 b) { return detail::each<F4>([&](int i) { return a.v[i] + b.v[i]; }); }
inline F4 operator-(F4 a, F4 b) { return detail::each<F4>([&](int i) { return a.v[i] - b.v[i]; }); }
inline F4 operator*(F4 a, F4 b) { return detail::each<F4>([&](int i) { return a.v[i] * b.v[i]; }); }
inline F4 operator/(F4 a, F4 b) { return detail::each<F4>([&](int i) { return a.v[i] / b.v[i]; }); }
inline F4 sqrt(F4 a) { return detail::each<F4>([&](int i) { return std::sqrt(a.v[i]); }); }
inline F4 abs(F4 a) { return detail::each<F4>([&](int i) { return std::fabs(a.v[i]); }); }

inline M4 operator<(F4 a, F4 b) { return detail::each<M4>([&](int i) { return detail::all(a.v[i] < b.v[i]); }); }
inline M4 operator<=(F4 a, F4 b) { return detail::each<M4>([&](int i) { return detail::all(a.v[i] <= b.v[i]); }); }
inline M4 operator>(F4 a, F4 b) { return detail::each<M4>([&](int i) { return detail::all(a.v[i] > b.v[i]); }); }
inline M4 operator>=(F4 a, F4 b) { return detail::each<M4>([&](int i) { return detail::all(a.v[i] >= b.v[i]); }); }
inline M4 is_number(F4 a) { return detail::each<M4>([&](int i) { return detail::all(!std::isnan(a.v[i])); }); }

inline M4 operator&(M4 a, M4 b) { return detail::each<M4>([&](int i) { return a.v[i] & b.v[i]; }); }
inline M4 operator|(M4 a, M4 b) { return detail::each<M4>([&](int i) { return a.v[i] | b.v[i]; }); }
inline M4 and_not(M4 a, M4 b) { return detail::each<M4>([&](int i) { return a.v[i] & ~b.v[i]; }); }
inline M4 no_lane() { return detail::each<M4>([&](int) { return 0u; }); }
inline bool every_lane(M4 m) { return m.v[0] && m.v[1] && m.v[2] && m.v[3]; }
inline bool no_lane_of(M4 m) { return !m.v[0] && !m.v[1] && !m.v[2] && !m.v[3]; }

inline F4 load_pairs(const float* lo, const float* hi) { return {{lo[0], lo[1], hi[0], hi[1]}}; }
inline F4 low_halves(F4 a, F4 b) { return {{a.v[0], a.v[1], b.v[0], b.v[1]}}; }
inline F4 high_halves(F4 a, F4 b) { return {{a.v[2], a.v[3], b.v[2], b.v[3]}}; }
inline F4 even_lanes(F4 a, F4 b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }
inline F4 odd_lanes(F4 a, F4 b) { return {{a.v[1], a.v[3], b.v[1], b.v[3]}}; }
inline float first_lane(F4 a) { return a.v[0]; }
inline void store_low_pair(float* p, F4 a) {
  p[0] = a.v[0];
  p[1] = a.v[1];
}
inline void store_high_pair(float* p, F4 a) {
  p[0] = a.v[2];
  p[1] = a.v[3];
}

inline F4 exchange_low(F4 a, F4 b) {
  return detail::each<F4>([&](int i) { return a.v[i] > b.v[i] ? b.v[i] : a.v[i]; });
}
inline F4 exchange_high(F4 a, F4 b) {
  return detail::each<F4>([&](int i) { return a.v[i] > b.v[i] ? a.v[i] : b.v[i]; });
}

inline F4 select(M4 m, F4 a, F4 b) { return detail::each<F4>([&](int i) { return m.v[i] ? a.v[i] : b.v[i]; }); }
inline F4 keep(M4 m, F4 a) {
  return detail::each<F4>([&](int i) { return detail::from_bits(m.v[i] & detail::bits(a.v[i])); });
}
inline F4 either(F4 a, F4 b) {
  return detail::each<F4>([&](int i) { return detail::from_bits(detail::bits(a.v[i]) | detail::bits(b.v[i])); });
}

#endif

}  // namespace ocean::lanes
