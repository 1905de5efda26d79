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
  Fnv hash;
  int codes[32] = {};
  for (const ObservationRecord& o : testing_support::golden_observations(*tables)) {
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
