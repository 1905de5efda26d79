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

class Golden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::ScratchDir dir;
    testing_support::install_tables(dir.path());
    tables_ = allocate_tables().release();
    ASSERT_TRUE(read_look(*tables_, dir.path()).ok);
  }
  static void TearDownTestSuite() { TablesPtr{tables_}; }
  static Tables* tables_;
};
Tables* Golden::tables_ = nullptr;

TEST_F(Golden, ResultsOfVariedObservations) {
  auto ctx = std::make_unique<RunContext>();
  Fnv hash;
  int codes[32] = {};
  for (const ObservationRecord& o : testing_support::golden_observations(*tables_)) {
    retrieve(*tables_, o, *ctx);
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

// The minimisations side by side in vector lanes and one after another
// leave every byte of the context alike.
TEST_F(Golden, LanesAndScalarLeaveTheSameContext) {
  auto lanes = std::make_unique<RunContext>();
  auto scalar = std::make_unique<RunContext>();
  int i = 0, differing = 0;
  for (const ObservationRecord& o : testing_support::golden_observations(*tables_)) {
    retrieve(*tables_, o, *lanes, Minimisations::side_by_side);
    retrieve(*tables_, o, *scalar, Minimisations::one_by_one);
    if (std::memcmp(lanes.get(), scalar.get(), sizeof(RunContext)) != 0 && ++differing <= 5)
      ADD_FAILURE() << "observation " << i << ": contexts differ";
    ++i;
  }
  EXPECT_EQ(differing, 0);
}

// Whatever an earlier run left in a context, a retrieval leaves it as a
// fresh context: every byte of the parts it does not set to zero first is
// written by the run, or set to zero after it.
TEST_F(Golden, AnyEarlierContentLeavesWhatAFreshContextLeaves) {
  auto used = std::make_unique<RunContext>();
  auto fresh = std::make_unique<RunContext>();
  int i = 0, differing = 0;
  for (const ObservationRecord& o : testing_support::golden_observations(*tables_)) {
    if (i++ % 4 != 0) continue;
    std::memset(static_cast<void*>(used.get()), 0xA5, sizeof(RunContext));
    *fresh = RunContext{};
    retrieve(*tables_, o, *used);
    retrieve(*tables_, o, *fresh);
    if (std::memcmp(used.get(), fresh.get(), sizeof(RunContext)) != 0 && ++differing <= 5)
      ADD_FAILURE() << "observation " << i - 1 << " (code " << fresh->one.qcontrol << "): contexts differ";
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
