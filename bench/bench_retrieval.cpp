// One retrieval with the tables already loaded: everything from the
// observation to the values of the result line (geometry, screening,
// bracketing, interpolation, the 20 minimisations, ranking, averaging,
// flagging), in microseconds per observation, on one core.
//
// Method: a generated table set (seed 1) is written to a temporary
// directory and loaded once; the observation is synthesised from the tables
// (small mode 2, big mode 3, weighting 0.4, thickness 0.6, off-grid
// geometry 35.5/12.25/150 and wind 5). The loop calls retrieve() and formats
// the line; the median of 15 runs of 2000 retrievals is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/context.h"
#include "driver/retrieval.h"
#include "lut/read_look.h"
#include "support/synth.h"
#include "tablegen.h"

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench_retrieval_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string msg;
  if (!tablegen::write_table_files(dir.string(), 1, tablegen::FormatOptions{}, msg)) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  }
  auto tables = ocean::allocate_tables();
  const ocean::LoadStatus s = ocean::read_look(*tables, dir.string());
  fs::remove_all(dir);
  if (!s.ok) {
    std::fprintf(stderr, "%s\n", s.message.c_str());
    return 1;
  }
  const testing_support::Truth truth{35.5f, 12.25f, 150.0f, 5.0f, 2, 3, 0.4f, 0.6f};
  const ocean::ObservationRecord obs = testing_support::synthesise(*tables, truth);
  auto ctx = std::make_unique<ocean::RunContext>();

  constexpr int kRuns = 15, kPerRun = 2000;
  std::vector<double> us;
  size_t checksum = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRun; ++i) {
      ocean::retrieve(*tables, obs, *ctx);
      checksum += ocean::format_result_line(ocean::result_record(*ctx)).size();
    }
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kPerRun);
  }
  std::sort(us.begin(), us.end());
  std::printf("retrieval (tables loaded, one core): median %.2f us per observation (min %.2f, max %.2f; %d x %d; code %d)\n",
              us[kRuns / 2], us.front(), us.back(), kRuns, kPerRun, ctx->one.qcontrol);
  std::printf("result line: %s\n", ocean::format_result_line(ocean::result_record(*ctx)).c_str());
  return checksum == 0;
}
