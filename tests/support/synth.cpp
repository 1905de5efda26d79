/*
 * Makes observations with a known answer and writes them as text. synthesise runs the forward
 * model on a Truth, and golden_observations does so for 2000 Truths drawn from a fixed random
 * sequence and then disturbs the results. The order of the draws is part of the outcome: adding or
 * moving one changes the observations after it.
 */
#include "support/synth.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "api/records.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace testing_support {

using namespace ocean;

ObservationRecord synthesise(const Tables& tables, const Truth& t) {
  ObservationRecord obs;
  obs.mthet0 = t.mthet0;
  obs.mthet = t.mthet;
  obs.azm0 = t.mphi + 180.0f;  // |(azm0 - azm) - 180| = mphi
  obs.azm = 0.0f;
  obs.ugrd = t.wspeed;
  obs.vgrd = 0.0f;
  const std::array<float, kBands> r =
      simulate_reflectance(tables, observation_of(obs), Mixture{t.ismall, t.ibig, t.weight, t.tau550});
  for (int b = 0; b < kBands; ++b) obs.ref_meas[b] = r[static_cast<size_t>(b)];
  return obs;
}

float rayleigh_band4(const Tables& tables, const ObservationRecord& obs) {
  return rayleigh_reflectance(tables, observation_of(obs))[3];
}

std::string observation_line(const ObservationRecord& obs) {
  const float items[13] = {obs.mthet0, obs.azm0, obs.mthet, obs.azm, obs.ugrd, obs.vgrd,
                           obs.ref_meas[0], obs.ref_meas[1], obs.ref_meas[2], obs.ref_meas[3],
                           obs.ref_meas[4], obs.ref_meas[5], obs.ref_meas[6]};
  std::string s;
  for (int i = 0; i < 13; ++i) {
    char buf[32];
    // to_chars writes no terminating zero, so the text ends at r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, items[i]);  // shortest text that reads back exactly
    if (i) s += ", ";
    s.append(buf, r.ptr);
  }
  return s;
}

std::string observation_file(const ObservationRecord& obs) {
  return "sza,saz,vza,vaz,u,v,r1,r2,r3,r4,r5,r6,r7\n" + observation_line(obs) + "\n";
}

namespace {

struct Lcg {
  uint32_t s;
  float next() {  // uniform in [0, 1)
    s = s * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly, so the largest result is 1 - 2^-24; all 32 bits could
    // round up to 1 and push a mode out of range.
    return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
  }
};

}  // namespace

std::vector<ObservationRecord> golden_observations(const Tables& tables) {
  std::vector<ObservationRecord> set;
  set.reserve(2000);
  Lcg rng{12345u};
  for (int i = 0; i < 2000; ++i) {
    // Braces fix the order of the draws from left to right, which parentheses would not. The
    // angles reach past the limits of 84, 72 and 180 degrees, so some observations fail the
    // geometry test.
    const Truth t{rng.next() * 88.0f, rng.next() * 75.0f, rng.next() * 185.0f,
                  rng.next() * 18.0f, 1 + static_cast<int>(rng.next() * 4.0f),
                  1 + static_cast<int>(rng.next() * 5.0f), rng.next(), rng.next() * 3.0f};
    ObservationRecord o = synthesise(tables, t);
    for (float& r : o.ref_meas) r *= 0.9f + 0.2f * rng.next();
    // Set after the simulation, so the reflectances belong to the wind without this part.
    if (i % 7 == 0) o.vgrd = 5.0f * rng.next();
    // Comes after the scaling, so the band 1 to band 3 ratio stays near 0.6, below the 0.75 of the
    // off-glint flag.
    if (i % 11 == 0) o.ref_meas[0] = 0.6f * o.ref_meas[2];
    set.push_back(o);
  }
  return set;
}

}  // namespace testing_support
