// Cost of loading the lookup tables, the cost of every run.
//
//   bench_load [RUNS]     (default 21)
//
// Method: make_tables writes a table set (seed 1, plain form, about 45 MB in
// 785,372 lines) and an observation simulated from the same model to a
// temporary directory. Timed as programs (wall clock from posix_spawn to wait4, child's
// standard output to /dev/null): a whole ocean_retrieval run in that
// directory, and cat of the same eight table files in the order the program
// reads them, the floor of reading the bytes through a reused buffer. Both
// run 3 times untimed to fill the page cache, then RUNS times each,
// alternating, so that both see the same state of the machine; the medians
// and their ratio are printed, with the peak resident set size of each child
// (ru_maxrss from wait4; a spawned child starts from the resident size of
// this process, which is kept small until then and printed as the floor) and
// the medians of their CPU time (user and system, from wait4).
// Timed in process afterwards, RUNS times: allocate_tables and read_look into
// the fresh tables, the median of each.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lut/read_look.h"
#include "lut/tables.h"
#include "support/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double ms = 0;
  double cpu_ms = 0;
  long maxrss_kb = 0;
  int status = -1;
};

// Runs argv[0] with argv in cwd, standard output to /dev/null.
Run spawn(const std::vector<std::string>& args, const std::string& cwd) {
  testing_support::SpawnOptions o;
  o.cwd = cwd;
  o.stdout_path = "/dev/null";
  try {
    const testing_support::SpawnResult r = testing_support::spawn_and_wait(args, o);
    return Run{r.seconds * 1e3, r.cpu_seconds * 1e3, r.maxrss_kb, r.status};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s\n", e.what());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const fs::path dir = fs::temp_directory_path() / ("bench_load_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The set is made by another process, so that this one stays small.
  if (spawn({MAKE_TABLES_EXE, dir.string(), "--seed", "1", "--observation"}, ".").status != 0) {
    std::fprintf(stderr, "bench_load: make_tables failed\n");
    return 1;
  }

  std::vector<std::string> cat = {"/bin/cat"};
  std::uintmax_t bytes = 0;
  long lines = 0;
  for (bool big : {false, true})
    for (int iws = 1; iws <= ocean::kNws; ++iws) {
      const std::string name = ocean::table_file_name(big, iws);
      cat.push_back(name);
      bytes += fs::file_size(dir / name);
      std::ifstream f(dir / name, std::ios::binary);
      for (std::string l; std::getline(f, l);) ++lines;
    }
  const std::vector<std::string> program = {OCEAN_RETRIEVAL_EXE};

  std::printf("bench_load: loading the lookup tables\n");
  std::printf("  build: %s\n", OCEAN_BENCH_FLAGS);
  std::printf("  table set: seed 1, plain form, 8 files, %.1f MB, %ld lines, in %s\n", bytes / 1e6, lines,
              dir.c_str());
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  std::printf("  timed: wall clock of whole runs (posix_spawn to wait4), 3 warm-up runs each, then %d runs of\n"
              "         each alternating; medians (min); peak RSS = ru_maxrss of the child (floor: this\n"
              "         process, %.1f MB)\n",
              runs, self.ru_maxrss / 1024.0);

  for (int k = 0; k < 3; ++k) {
    spawn(cat, dir.string());
    const Run r = spawn(program, dir.string());
    if (r.status != 0) {
      std::fprintf(stderr, "bench_load: ocean_retrieval ended with status %d\n", r.status);
      return 1;
    }
  }
  std::vector<double> t_cat, t_run, cpu_cat, cpu_run;
  long rss_cat = 0, rss_run = 0;
  for (int k = 0; k < runs; ++k) {
    const Run c = spawn(cat, dir.string());
    const Run r = spawn(program, dir.string());
    if (c.status != 0 || r.status != 0) {
      std::fprintf(stderr, "bench_load: a run failed (cat %d, ocean_retrieval %d)\n", c.status, r.status);
      return 1;
    }
    t_cat.push_back(c.ms);
    t_run.push_back(r.ms);
    cpu_cat.push_back(c.cpu_ms);
    cpu_run.push_back(r.cpu_ms);
    rss_cat = std::max(rss_cat, c.maxrss_kb);
    rss_run = std::max(rss_run, r.maxrss_kb);
  }

  // In process: the two parts of a run that concern the tables.
  std::vector<double> t_alloc, t_read;
  for (int k = 0; k < runs; ++k) {
    const auto t0 = Clock::now();
    ocean::TablesPtr t = ocean::allocate_tables();
    const auto t1 = Clock::now();
    const ocean::LoadStatus st = ocean::read_look(*t, dir.string());
    const auto t2 = Clock::now();
    if (!st.ok) {
      std::fprintf(stderr, "bench_load: %s\n", st.message.c_str());
      return 1;
    }
    t_alloc.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t_read.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(dir);

  const double m_cat = median(t_cat), m_run = median(t_run);
  std::printf("  cat of the eight files:      median %7.2f ms (min %7.2f), peak RSS %6.1f MB\n", m_cat, min_of(t_cat),
              rss_cat / 1024.0);
  std::printf("  whole ocean_retrieval run:   median %7.2f ms (min %7.2f), peak RSS %6.1f MB\n", m_run, min_of(t_run),
              rss_run / 1024.0);
  std::printf("  ratio run / cat (medians):   %.2f\n", m_run / m_cat);
  std::printf("  CPU (user + system):         cat median %.2f ms, run median %.2f ms, ratio %.2f\n", median(cpu_cat),
              median(cpu_run), median(cpu_run) / median(cpu_cat));
  std::printf("  in process: allocate_tables median %.2f ms, read_look median %.2f ms (min %.2f), %.0f MB/s\n",
              median(t_alloc), median(t_read), min_of(t_read), bytes / 1e3 / median(t_read));
  return 0;
}
