// A guard on the last digit: the result lines and reported values of a few
// thousand varied observations on a generated table set, reduced to one
// hash. Any change of any bit of any of them changes the hash; a change here
// is a bug until shown otherwise (then the recorded hash is updated with the
// reason in the commit).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/context.h"
#include "driver/retrieval.h"
#include "lut/read_look.h"
#include "support/scratch.h"
#include "support/synth.h"

namespace {

using namespace ocean;

struct Lcg {
  uint32_t s;
  float next() {  // uniform in [0, 1)
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
  }
};

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
  }
};

TEST(Golden, ResultsOfVariedObservations) {
  testing_support::ScratchDir dir;
  testing_support::install_tables(dir.path());
  auto tables = allocate_tables();
  ASSERT_TRUE(read_look(*tables, dir.path()).ok);
  auto ctx = std::make_unique<RunContext>();
  Lcg rng{12345u};
  Fnv hash;
  int codes[32] = {};
  for (int i = 0; i < 2000; ++i) {
    const testing_support::Truth t{rng.next() * 88.0f, rng.next() * 75.0f, rng.next() * 185.0f,
                                   rng.next() * 18.0f, 1 + static_cast<int>(rng.next() * 4.0f),
                                   1 + static_cast<int>(rng.next() * 5.0f), rng.next(), rng.next() * 3.0f};
    ObservationRecord o = testing_support::synthesise(*tables, t);
    for (float& r : o.ref_meas) r *= 0.9f + 0.2f * rng.next();
    if (i % 7 == 0) o.vgrd = 5.0f * rng.next();
    if (i % 11 == 0) o.ref_meas[0] = 0.6f * o.ref_meas[2];
    retrieve(*tables, o, *ctx);
    const std::string line = format_result_line(result_record(*ctx));
    hash.add(line.data(), line.size());
    hash.add(ctx->ave_array.data(), sizeof(float) * 77 * 2);
    ++codes[(ctx->one.qcontrol + 16) & 31];
  }
  // The set covers retrieved and rejected observations alike.
  EXPECT_GT(codes[16 + 0], 100);
  EXPECT_GT(codes[16 + 8], 100);
  EXPECT_GT(codes[16 - 6], 50);
  EXPECT_GT(codes[16 + 14], 50);
  EXPECT_EQ(hash.h, 0xe978ba005f864607ull) << std::hex << hash.h;
}

}  // namespace
