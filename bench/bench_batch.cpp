// Throughput of batch retrieval.
//
//   bench_batch [OBSERVATIONS]     (default 100000)
//
// Method: a table set is generated (seed 1) into a temporary directory and
// loaded once. OBSERVATIONS observations are generated from the tables with a
// fixed seed, each synthesised from a random mode pair, weighting and
// thickness; one in three is then spoilt (geometry outside the tables, band
// 4 far below the Rayleigh reflectance, or a missing value), and those in the
// glint region are not retrieved either. Two orderings: a granule, where the
// geometry changes smoothly from one observation to the next as along the
// scan lines of an image, and a random geometry for every observation, the
// worst case for the caches.
//
// Timed in process (wall clock, best of 2 on one thread and of 3 on several):
// the batch program's front end in blocks of 65536 lines as the program
// drives it (lines read into observations and the result lines of the block
// before formatted in one parallel pass, then retrieve_many; result lines
// kept in memory); all observations and the retrieved ones alone; on 1
// thread, on powers of two (granule) and on every core. Parallel efficiency is the rate on N threads over N times the rate
// on one. Timed as programs (once each, wall clock, tables loaded from the
// files, output to a file): ocean_retrieval_batch on the granule input with 1
// thread and with every core, and ocean_retrieval run once per observation
// on its first 30 observations.
//
// The machine is whatever runs the benchmark: other load on it lowers the
// figures on many threads most.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os/cores.h"
#include "batch/runner.h"
#include "batch/summary.h"
#include "lut/read_look.h"
#include "support/spawn.h"
#include "support/synth.h"
#include "tablegen.h"

namespace {

using namespace ocean;
using namespace ocean::batch;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ObservationRecord i of n. In a granule the geometry changes smoothly from one
// observation to the next, as along the scan lines of a satellite image
// (view zenith across each line of 1000 pixels, solar zenith along the
// granule); otherwise every observation has its own random geometry, the
// worst case for the caches. The aerosol is random in both.
std::vector<std::string> generate(const Tables& tables, size_t n, bool granule) {
  std::mt19937 rng(2024);
  auto uniform = [&rng](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
  std::vector<std::string> lines;
  lines.reserve(n);
  constexpr size_t kPixels = 1000;
  const size_t scan_lines = (n + kPixels - 1) / kPixels;
  for (size_t i = 0; i < n; ++i) {
    testing_support::Truth t{};
    if (granule) {
      // Relative azimuth 150 on one side of the track and 80 on the other.
      const float across = static_cast<float>(i % kPixels) / (kPixels - 1) * 2.0f - 1.0f;  // -1 .. 1
      const float along = static_cast<float>(i / kPixels) / static_cast<float>(std::max<size_t>(1, scan_lines - 1));
      t.mthet0 = 30.0f + 30.0f * along;
      t.mthet = 65.0f * std::fabs(across);
      t.mphi = across < 0 ? 150.0f : 80.0f;
      t.wspeed = 4.0f + 3.0f * along + 2.0f * std::fabs(across);
    } else {
      t.mthet0 = uniform(0.0f, 70.0f);
      t.mthet = uniform(0.0f, 65.0f);
      t.mphi = uniform(0.0f, 180.0f);
      t.wspeed = uniform(0.0f, 14.0f);
    }
    t.ismall = 1 + static_cast<int>(rng() % 4);
    t.ibig = 1 + static_cast<int>(rng() % 5);
    t.weight = uniform(0.0f, 1.0f);
    t.tau550 = uniform(0.05f, 2.5f);
    ObservationRecord o = testing_support::synthesise(tables, t);
    switch (rng() % 12) {
      case 0:
      case 1:
        o.mthet0 = uniform(84.5f, 89.0f);  // outside the tables
        break;
      case 2:
        o.ref_meas[3] *= 0.01f;  // far below the Rayleigh reflectance
        break;
      case 3:
        o.ref_meas[1 + rng() % 6] = 99999.0f;  // missing
        break;
      default:
        break;
    }
    lines.push_back(testing_support::observation_line(o));
  }
  return lines;
}

struct Timing {
  double seconds = 1e30;
  BatchSummary summary;
};

// Reads and retrieves every line through one runner, in blocks as the
// program does; best of `repeats`.
Timing time_runner(const Tables& t, const std::vector<InputLine>& lines, int threads, int repeats) {
  Timing best;
  for (int r = 0; r < repeats; ++r) {
    BatchRunner runner(t, threads, false);
    BatchSummary summary;
    LineError error;
    std::string out;
    const auto t0 = Clock::now();
    for (size_t b = 0;; b += 65536) {
      // Each block formatted while the next is read, then retrieved.
      const size_t begin = std::min(b, lines.size());
      const auto block = std::span(lines).subspan(begin, std::min<size_t>(65536, lines.size() - begin));
      out.clear();
      if (!runner.format_and_read(block, out, summary, error)) {
        std::fprintf(stderr, "bench_batch: %s\n", describe(error, "input").c_str());
        std::exit(1);
      }
      if (block.empty()) break;
      runner.retrieve();
    }
    const double s = seconds_since(t0);
    if (s < best.seconds) best = Timing{s, summary};
  }
  return best;
}

// Runs program with args in cwd, output discarded; wall seconds, or -1.
double time_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  testing_support::SpawnOptions o;
  o.cwd = cwd;
  o.stdout_path = o.stderr_path = "/dev/null";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    const testing_support::SpawnResult r = testing_support::spawn_and_wait(argv, o);
    return r.status == 0 ? r.seconds : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// In-process figures for one ordering; returns the observation lines.
std::vector<std::string> measure(const Tables& tables, size_t n, int cores, bool granule) {
  const std::vector<std::string> texts = generate(tables, n, granule);
  std::vector<InputLine> lines;
  for (size_t i = 0; i < texts.size(); ++i) lines.push_back(InputLine{texts[i], static_cast<int64_t>(i) + 2});
  std::printf("%s geometry\n", granule ? "granule (smoothly varying)" : "random");

  const Timing one = time_runner(tables, lines, 1, 2);
  std::printf("  %s\n", summary_text(one.summary).c_str());
  const double rate1 = static_cast<double>(n) / one.seconds;
  std::printf("  1 thread:   %9.0f observations/s, mixed\n", rate1);

  // The retrieved ones alone: a retrieval's own cost.
  std::vector<InputLine> retrieved_lines;
  {
    BatchRunner runner(tables, cores, false);
    std::string out;
    BatchSummary s;
    LineError e;
    runner.run_block(lines, out, s, e);
    for (size_t i = 0; i < lines.size(); ++i)
      if (out[116 * i + 88] != '0') retrieved_lines.push_back(lines[i]);  // ISML of result line i
  }
  const Timing ret = time_runner(tables, retrieved_lines, 1, 2);
  const double ret_rate = static_cast<double>(retrieved_lines.size()) / ret.seconds;
  std::printf("  1 thread:   %9.0f observations/s, the %zu retrieved alone (%.1f us each)\n", ret_rate,
              retrieved_lines.size(), 1e6 / ret_rate);

  if (granule) {
    // How the rate grows with the thread count.
    for (int threads = 2; threads < cores; threads *= 2) {
      const Timing t = time_runner(tables, lines, threads, 2);
      const double rate = static_cast<double>(n) / t.seconds;
      std::printf("  %2d threads: %9.0f observations/s, mixed; parallel efficiency %.0f %%\n", threads, rate,
                  100.0 * rate / (threads * rate1));
    }
  }
  const Timing all = time_runner(tables, lines, cores, 3);
  const double rate_all = static_cast<double>(n) / all.seconds;
  std::printf("  %2d threads: %9.0f observations/s, mixed; parallel efficiency %.0f %%\n", cores, rate_all,
              100.0 * rate_all / (cores * rate1));
  const Timing ret_all = time_runner(tables, retrieved_lines, cores, 3);
  const double ret_rate_all = static_cast<double>(retrieved_lines.size()) / ret_all.seconds;
  std::printf("  %2d threads: %9.0f observations/s, retrieved alone; parallel efficiency %.0f %%\n", cores,
              ret_rate_all, 100.0 * ret_rate_all / (cores * ret_rate));
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int cores = available_cores();

  char templ[] = "/tmp/bench_batch_XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = templ;
  std::string message;
  if (!tablegen::write_table_files(dir, 1, tablegen::FormatOptions{}, message)) {
    std::fprintf(stderr, "bench_batch: %s\n", message.c_str());
    return 1;
  }
  TablesPtr tables = allocate_tables();
  auto t0 = Clock::now();
  const LoadStatus load = read_look(*tables, dir);
  const double load_s = seconds_since(t0);
  if (!load.ok) {
    std::fprintf(stderr, "bench_batch: %s\n", load.message.c_str());
    return 1;
  }

  std::printf("bench_batch: %zu observations, %d cores; table load %.3f s\n", n, cores, load_s);
#ifdef OCEAN_BENCH_FLAGS
  std::printf("built with %s\n", OCEAN_BENCH_FLAGS);
#endif
  const std::vector<std::string> texts = measure(*tables, n, cores, true);
  measure(*tables, n, cores, false);
  {
    std::ofstream f(dir + "/input.txt", std::ios::binary);
    f << "TH0,AZ0,TH,AZ,U,V,R1,R2,R3,R4,R5,R6,R7\n";
    for (const std::string& l : texts) f << l << '\n';
  }

  // The programs.
#ifdef OCEAN_RETRIEVAL_EXE
  const std::string single = OCEAN_RETRIEVAL_EXE;
#else
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string single =
      (len > 0 ? fs::path(std::string(self, static_cast<size_t>(len))).parent_path() : fs::path(".")) /
      "ocean_retrieval";
#endif
  const std::string batch = (fs::path(single).parent_path() / "ocean_retrieval_batch").string();
  double batch_per_obs = -1;
  std::printf("programs, on the granule input\n");
  if (fs::exists(batch)) {
    for (int threads : {1, cores}) {
      const double s = time_program(batch, {"--threads", std::to_string(threads), "input.txt", "out.csv"}, dir);
      if (s < 0) {
        std::printf("  ocean_retrieval_batch failed\n");
        break;
      }
      batch_per_obs = s / static_cast<double>(n);
      std::printf("  ocean_retrieval_batch --threads %-2d %.3f s in all, %.2f us per observation (table load included)\n",
                  threads, s, 1e6 * batch_per_obs);
    }
  } else {
    std::printf("  %s not built: program figures skipped\n", batch.c_str());
  }
  if (fs::exists(single)) {
    const size_t runs = std::min<size_t>(30, n);
    double total = 0;
    const std::string run_dir = dir + "/single";
    fs::create_directory(run_dir);
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension().string().rfind(".v", 0) == 0) fs::create_symlink(e.path(), run_dir / e.path().filename());
    for (size_t i = 0; i < runs; ++i) {
      std::ofstream(run_dir + "/ocean_input.csv") << "h\n" << texts[i] << "\n";
      const double s = time_program(single, {}, run_dir);
      if (s < 0) {
        std::printf("  ocean_retrieval failed\n");
        total = -1;
        break;
      }
      total += s;
    }
    if (total > 0) {
      const double per = total / static_cast<double>(runs);
      std::printf("  ocean_retrieval once per observation: %.1f ms per observation (mean of %zu runs)\n", 1e3 * per,
                  runs);
      if (batch_per_obs > 0)
        std::printf("  batch on %d threads is %.0f times faster per observation\n", cores, per / batch_per_obs);
    }
  }
  fs::remove_all(dir);
  return 0;
}
