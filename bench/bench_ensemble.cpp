// The noise ensemble's cost against the plain retrieval of the same scene.
//
//   bench_ensemble [SIDE [MEMBERS [THREADS]]]   (defaults 256, 32, 8)
//
// Method: a generated table set (seed 1) is written to a temporary directory
// and loaded once. The scene is SIDE x SIDE pixels whose geometry, wind and
// mixture (mode pair, weighting, thickness 0.05 .. 1.5) vary over the scene,
// their reflectances simulated from the tables with a 1 % deterministic
// ripple. Timed with retrieve_many on THREADS threads: the plain retrieval
// (spread and model reflectance on, the default) and the retrieval with an
// ensemble of MEMBERS (noise 2 % relative, 0.001 absolute, seed 0), the
// median of 3 runs each. Reported: pixels per second of both, and the
// ensemble's time per pixel over MEMBERS times the plain time per pixel
// (the unperturbed retrieval is part of the ensemble run, so an ensemble
// whose members each cost one plain retrieval gives (1 + MEMBERS) / MEMBERS;
// members skip the spread and model reflectance and pixels that were not
// retrieved get none, so it is less).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ocean_retrieval/ocean_retrieval.h"
#include "tablegen.h"

namespace {

std::vector<ocean::Observation> scene(const ocean::Tables& t, int side) {
  std::vector<ocean::Observation> out;
  out.reserve(static_cast<size_t>(side) * static_cast<size_t>(side));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(side);
      const float fy = static_cast<float>(y) / static_cast<float>(side);
      ocean::Observation o;
      o.solar_zenith = 15.0f + 45.0f * fy;
      o.view_zenith = 2.0f + 55.0f * fx;
      o.solar_azimuth = 250.0f + 100.0f * fx;
      o.view_azimuth = 0.0f;
      o.wind_u = 2.0f + 8.0f * fy;
      o.wind_v = 1.0f;
      const int cell = (x / 16 + y / 16) % 20;
      ocean::Mixture m;
      m.small_mode = 1 + cell % 4;
      m.big_mode = 1 + cell / 4;
      m.small_mode_weighting = 0.1f + 0.8f * fx;
      m.aot_550 = 0.05f + 1.45f * fy;
      o.reflectance = ocean::simulate_reflectance(t, o, m);
      for (size_t b = 0; b < 7; ++b)
        o.reflectance[b] *= 1.0f + 0.01f * static_cast<float>((x * 7 + y * 13 + static_cast<int>(b) * 5) % 11 - 5) / 5.0f;
      out.push_back(o);
    }
  return out;
}

double median_seconds(const ocean::Tables& t, const std::vector<ocean::Observation>& obs,
                      std::vector<ocean::Result>& res, const ocean::ManyOptions& o) {
  std::vector<double> s;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    ocean::retrieve_many(t, obs, res, o);
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(s.begin(), s.end());
  return s[1];
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int side = argc > 1 ? std::atoi(argv[1]) : 256;
  const int members = argc > 2 ? std::atoi(argv[2]) : 32;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 8u;
  if (side < 1 || members < 1) {
    std::fprintf(stderr, "usage: bench_ensemble [SIDE [MEMBERS [THREADS]]]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench_ensemble_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string msg;
  if (!tablegen::write_table_files(dir.string(), 1, tablegen::FormatOptions{}, msg)) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  }
  const auto tables = ocean::load_tables(dir);
  fs::remove_all(dir);

  const auto obs = scene(*tables, side);
  std::vector<ocean::Result> res(obs.size());
  ocean::ManyOptions plain;
  plain.threads = threads;
  const double t_plain = median_seconds(*tables, obs, res, plain);
  size_t retrieved = 0;
  for (const auto& r : res) retrieved += r.retrieved;

  ocean::ManyOptions ens = plain;
  ens.ensemble.members = members;
  ens.ensemble.relative_noise.fill(0.02f);
  ens.ensemble.absolute_noise.fill(0.001f);
  const double t_ens = median_seconds(*tables, obs, res, ens);
  size_t counted = 0;
  for (const auto& r : res) counted += static_cast<size_t>(r.ensemble_retrieved);

  const double n = static_cast<double>(obs.size());
  const double share = static_cast<double>(retrieved) / n;
  std::printf("flags: %s\n", OCEAN_BENCH_FLAGS);
  std::printf("scene %d x %d, %d threads, %zu retrieved (%.1f %%), ensemble of %d (noise 2 %% + 0.001)\n", side, side,
              threads, retrieved, 100.0 * share, members);
  std::printf("plain:    %.3f s, %.0f pixels/s, %.2f us per pixel (thread time)\n", t_plain, n / t_plain,
              1e6 * t_plain * threads / n);
  std::printf("ensemble: %.3f s, %.0f pixels/s, %.2f us per pixel (thread time), %.1f members counted per retrieved pixel\n",
              t_ens, n / t_ens, 1e6 * t_ens * threads / n,
              static_cast<double>(counted) / static_cast<double>(std::max<size_t>(retrieved, 1)));
  std::printf("ensemble time per pixel / (%d x plain): %.3f (bound 1.15; %.3f when each member costs a plain retrieval)\n",
              members, t_ens / (members * t_plain), (1.0 + members) / members);
  return 0;
}
