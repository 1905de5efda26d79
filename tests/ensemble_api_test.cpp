// The noise ensemble through the public API: the unperturbed results the
// same bits, zero noise giving zero uncertainty, the same bits whatever the
// threads, the entry point and the place of an observation among others,
// the uncertainty calibrated against the spread of independent noisy copies
// of a known truth, more noise giving more uncertainty, and a long ensemble
// stopped promptly on every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/records.h"
#include "ocean_retrieval/ocean_retrieval.h"
#include "support/scratch.h"
#include "support/synth.h"

namespace {

using namespace ocean;

bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// The ensemble fields of two results, bit for bit (NaN included).
void expect_same_ensemble(const Result& a, const Result& b, size_t i) {
  EXPECT_TRUE(same_bits(a.aot_uncertainty.data(), b.aot_uncertainty.data(), 7)) << i;
  EXPECT_TRUE(same_bits(&a.fmf_550_uncertainty, &b.fmf_550_uncertainty, 1)) << i;
  EXPECT_TRUE(same_bits(&a.small_mode_weighting_uncertainty, &b.small_mode_weighting_uncertainty, 1)) << i;
  EXPECT_TRUE(same_bits(&a.pair_agreement, &b.pair_agreement, 1)) << i;
  EXPECT_EQ(a.ensemble_retrieved, b.ensemble_retrieved) << i;
}

// Everything else, bit for bit.
void expect_same_unperturbed(const Result& a, const Result& b, size_t i) {
  EXPECT_EQ(format_result_line(a), format_result_line(b)) << i;
  EXPECT_TRUE(same_bits(a.reported.data(), b.reported.data(), kQuantities)) << i;
  EXPECT_TRUE(same_bits(a.spread.data(), b.spread.data(), kQuantities)) << i;
  EXPECT_TRUE(same_bits(a.model_reflectance.data(), b.model_reflectance.data(), kBands)) << i;
  EXPECT_EQ(a.retrieved, b.retrieved) << i;
  EXPECT_EQ(a.good_solutions, b.good_solutions) << i;
}

bool counted(const Result& r) { return r.error_code == 0 || r.error_code == 8; }

EnsembleOptions noise(int members, float rel, float abs, std::uint64_t seed = 0) {
  EnsembleOptions e;
  e.members = members;
  e.relative_noise.fill(rel);
  e.absolute_noise.fill(abs);
  e.seed = seed;
  return e;
}

std::vector<Result> run(const Tables& t, const std::vector<Observation>& obs, const EnsembleOptions& e,
                        unsigned threads = 0) {
  std::vector<Result> out(obs.size());
  ManyOptions o;
  o.threads = threads;
  o.ensemble = e;
  retrieve_many(t, obs, out, o);
  return out;
}

Observation geometry(float sza, float vza, float phi) {
  Observation o;
  o.solar_zenith = sza;
  o.solar_azimuth = phi + 180.0f;
  o.view_zenith = vza;
  o.wind_u = 6.0f;
  return o;
}

class EnsembleApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::ScratchDir;
    testing_support::install_tables(dir_->path());
    tables_ = new std::shared_ptr<const Tables>(load_tables(dir_->path()));
    scene_ = new std::vector<Observation>;
    for (const auto& r : testing_support::golden_observations(**tables_)) scene_->push_back(observation_of(r));
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete tables_;
    delete dir_;
  }
  static inline testing_support::ScratchDir* dir_ = nullptr;
  static inline std::shared_ptr<const Tables>* tables_ = nullptr;
  static inline std::vector<Observation>* scene_ = nullptr;
};

TEST_F(EnsembleApi, UnperturbedResultsUnchangedAndNothingWhereNothingRan) {
  const auto plain = run(**tables_, *scene_, EnsembleOptions{});
  const auto with = run(**tables_, *scene_, noise(4, 0.03f, 0.002f, 5));
  int ensembles = 0;
  for (size_t i = 0; i < scene_->size(); ++i) {
    expect_same_unperturbed(plain[i], with[i], i);
    EXPECT_EQ(plain[i].ensemble_retrieved, 0);
    for (float u : plain[i].aot_uncertainty) EXPECT_TRUE(std::isnan(u));
    EXPECT_TRUE(std::isnan(plain[i].pair_agreement));
    if (!with[i].retrieved) {
      EXPECT_EQ(with[i].ensemble_retrieved, 0) << i;
      EXPECT_TRUE(std::isnan(with[i].aot_uncertainty[1])) << i;
      EXPECT_TRUE(std::isnan(with[i].fmf_550_uncertainty)) << i;
    } else {
      EXPECT_LE(with[i].ensemble_retrieved, 4);
      ensembles += with[i].ensemble_retrieved >= 2;
    }
  }
  EXPECT_GT(ensembles, 100);
}

TEST_F(EnsembleApi, ZeroNoiseZeroUncertaintyAndFullAgreement) {
  const auto res = run(**tables_, *scene_, noise(5, 0.0f, 0.0f, 99));
  int checked = 0;
  for (size_t i = 0; i < res.size(); ++i) {
    const Result& r = res[i];
    if (!r.retrieved || !counted(r)) {
      EXPECT_EQ(r.ensemble_retrieved, 0) << i;  // members are copies: none counted either
      continue;
    }
    ++checked;
    EXPECT_EQ(r.ensemble_retrieved, 5) << i;
    for (float u : r.aot_uncertainty) EXPECT_EQ(u, 0.0f) << i;
    EXPECT_EQ(r.fmf_550_uncertainty, 0.0f) << i;
    EXPECT_EQ(r.small_mode_weighting_uncertainty, 0.0f) << i;
    EXPECT_EQ(r.pair_agreement, 1.0f) << i;
  }
  EXPECT_GT(checked, 100);
}

TEST_F(EnsembleApi, SameBitsWhateverThreadsEntryPointAndPlace) {
  const EnsembleOptions e = noise(6, 0.02f, 0.001f, 1234);
  std::vector<Observation> part(scene_->begin(), scene_->begin() + 600);
  const auto one = run(**tables_, part, e, 1);
  const auto many = run(**tables_, part, e, 8);
  // Reversed, and each observation beside copies of others.
  std::vector<Observation> moved(part.rbegin(), part.rend());
  moved.insert(moved.begin() + 37, part.begin() + 100, part.begin() + 131);
  const auto elsewhere = run(**tables_, moved, e, 3);
  std::vector<Result> each(part.size());
  ManyOptions o;
  o.threads = 5;
  o.ensemble = e;
  retrieve_each(
      **tables_, part.size(), [&](size_t i, Observation& obs) { obs = part[i]; },
      [&](size_t i, const Result& r) { each[i] = r; }, o);
  Retriever single(*tables_);
  for (size_t i = 0; i < part.size(); ++i) {
    expect_same_ensemble(one[i], many[i], i);
    expect_same_ensemble(one[i], each[i], i);
    const size_t j = part.size() - 1 - i;
    expect_same_ensemble(one[i], elsewhere[j < 37 ? j : j + 31], i);
    if (i % 20 == 0) expect_same_ensemble(one[i], single.retrieve(part[i], e), i);
  }
  for (size_t k = 0; k < 31; ++k) expect_same_ensemble(one[100 + k], elsewhere[37 + k], k);
  // Another seed, other draws.
  const auto other = run(**tables_, part, noise(6, 0.02f, 0.001f, 1235));
  int differ = 0;
  for (size_t i = 0; i < part.size(); ++i)
    differ += one[i].ensemble_retrieved >= 2 && one[i].aot_uncertainty[1] != other[i].aot_uncertainty[1];
  EXPECT_GT(differ, 50);
}

TEST_F(EnsembleApi, BadOptionsRefused) {
  std::vector<Result> out(3);
  std::vector<Observation> in(scene_->begin(), scene_->begin() + 3);
  for (const EnsembleOptions& bad : {noise(-1, 0.01f, 0.0f), noise(3, -0.01f, 0.0f), noise(3, 0.0f, NAN)}) {
    ManyOptions o;
    o.ensemble = bad;
    EXPECT_THROW(retrieve_many(**tables_, in, out, o), std::invalid_argument);
    EXPECT_THROW(retrieve_each(
                     **tables_, 3, [&](size_t i, Observation& obs) { obs = in[i]; }, [](size_t, const Result&) {}, o),
                 std::invalid_argument);
    Retriever r(*tables_);
    EXPECT_THROW(r.retrieve(in[0], bad), std::invalid_argument);
  }
}

TEST_F(EnsembleApi, StopIsAskedEveryFewHundredMembersAndChangesNoBit) {
  const std::vector<Observation> part(scene_->begin(), scene_->begin() + 100);
  const EnsembleOptions e = noise(600, 0.02f, 0.001f, 7);
  const auto plain = run(**tables_, part, e, 3);
  std::atomic<long> asked{0};
  std::vector<Result> watched(part.size());
  ManyOptions o;
  o.threads = 3;
  o.ensemble = e;
  o.stop = [&asked] {
    asked.fetch_add(1);
    return false;
  };
  retrieve_many(**tables_, part, watched, o);
  long retrieved = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    expect_same_unperturbed(plain[i], watched[i], i);
    expect_same_ensemble(plain[i], watched[i], i);
    retrieved += plain[i].retrieved;
  }
  ASSERT_GT(retrieved, 10);
  // Before each observation, and twice in each ensemble of 600 (no more
  // than 256 members between two looks).
  EXPECT_GE(asked.load(), static_cast<long>(part.size()) + 2 * retrieved);
}

// Observations that are retrieved, so that each has an ensemble.
std::vector<Observation> retrieved_only(const Tables& t, const std::vector<Observation>& scene, size_t n) {
  const auto plain = run(t, scene, EnsembleOptions{});
  std::vector<Observation> out;
  for (size_t i = 0; i < scene.size() && out.size() < n; ++i)
    if (plain[i].retrieved) out.push_back(scene[i]);
  return out;
}

TEST_F(EnsembleApi, AStopOnTheCallingThreadEndsEveryThreadsEnsemble) {
  // Every thread in an ensemble of 2^31 - 1 members (days of work), the stop
  // seen by the calling thread only: the others stop because it did. A
  // thread still asking half a minute later is a failure (and is then let
  // go, so that the test ends).
  const std::vector<Observation> part = retrieved_only(**tables_, *scene_, 4 * 32 + 1);
  ASSERT_EQ(part.size(), 4u * 32 + 1);
  using Clock = std::chrono::steady_clock;
  for (const bool throws : {false, true}) {
    for (const bool each : {false, true}) {
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> looks{0};
      std::atomic<bool> fired{false}, late{false};
      std::atomic<Clock::rep> fired_at{0};
      ManyOptions o;
      o.threads = 4;
      o.ensemble = noise(INT_MAX, 0.02f, 0.001f);
      o.stop = [&] {
        const auto now = Clock::now().time_since_epoch().count();
        if (fired.load()) {
          if (now - fired_at.load() > std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(30)).count())
            late.store(true);
          return late.load();
        }
        if (std::this_thread::get_id() != caller || looks.fetch_add(1) < 3) return false;
        fired_at.store(now);
        fired.store(true);
        if (throws) throw std::runtime_error("told to stop");
        return true;
      };
      std::atomic<int> stored{0};
      std::vector<Result> out(part.size());
      const auto call = [&] {
        if (each)
          retrieve_each(
              **tables_, part.size(), [&](size_t i, Observation& obs) { obs = part[i]; },
              [&](size_t, const Result&) { stored.fetch_add(1); }, o);
        else
          retrieve_many(**tables_, part, out, o);
      };
      if (throws)
        EXPECT_THROW(call(), std::runtime_error) << each;
      else
        EXPECT_THROW(call(), Stopped) << each;
      EXPECT_TRUE(fired.load()) << each;
      EXPECT_FALSE(late.load()) << "a thread went on after the stop; each " << each << ", throws " << throws;
      EXPECT_EQ(stored.load(), 0);
    }
  }
}

// The test's own noise: std::mt19937_64 (its sequence is fixed by the C++
// standard) and Box-Muller, independent of the library's generator.
class TestNoise {
 public:
  explicit TestNoise(std::uint64_t seed) : engine_(seed) {}
  double normal() {
    const double u1 = (static_cast<double>(engine_() >> 11) + 1.0) * 0x1p-53;  // (0, 1]
    const double u2 = static_cast<double>(engine_() >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937_64 engine_;
};

// For known truths, the spread of the thickness retrieved from K independent
// noisy copies is the uncertainty the ensemble should estimate; the ensemble
// estimate is the root mean square of the uncertainty of M copies with N
// members each. The standard error of a standard deviation from n values is
// about 1/sqrt(2(n - 1)) of it: 1.6 % for K = 2000, and for the M N = 1920
// members 1.6 % too, plus the copies' own scatter of sensitivity (a few %):
// the bound of 15 % on the ratio is about five combined standard errors, far
// beyond chance, well inside a fault such as a noise level off by a factor
// of sqrt(2), a population/sample mix-up at small N, or draws that are not
// independent between members.
TEST_F(EnsembleApi, UncertaintyMatchesTheSpreadOfIndependentNoisyCopies) {
  struct Case {
    Mixture m;
    float sza, vza, phi;
    float rel, abs;
  };
  const Case cases[] = {{{2, 3, 0.6f, 0.35f}, 35.5f, 12.25f, 150.0f, 0.02f, 0.001f},
                        {{4, 1, 0.2f, 0.8f}, 12.5f, 40.0f, 160.0f, 0.0f, 0.003f},
                        {{1, 5, 0.8f, 0.15f}, 48.0f, 30.0f, 100.0f, 0.03f, 0.0005f}};
  constexpr int kCopies = 2000, kEnsembles = 30, kMembers = 64;
  TestNoise noise_source(20240611);
  for (const Case& c : cases) {
    Observation truth = geometry(c.sza, c.vza, c.phi);
    truth.reflectance = simulate_reflectance(**tables_, truth, c.m);
    std::vector<Observation> copies(kCopies, truth);
    for (Observation& o : copies)
      for (size_t b = 0; b < 7; ++b) {
        const double rho = truth.reflectance[b];
        const double sigma = std::sqrt(c.rel * rho * c.rel * rho + static_cast<double>(c.abs) * c.abs);
        o.reflectance[b] = static_cast<float>(rho + sigma * noise_source.normal());
      }
    const auto plain = run(**tables_, copies, EnsembleOptions{});
    std::vector<Observation> first(copies.begin(), copies.begin() + kEnsembles);
    const auto ens = run(**tables_, first, noise(kMembers, c.rel, c.abs, 3));
    for (size_t band : {size_t{1}, size_t{3}}) {
      double sum = 0.0, sum2 = 0.0;
      int n = 0;
      for (const Result& r : plain)
        if (counted(r)) {
          sum += r.aot[band];
          sum2 += static_cast<double>(r.aot[band]) * r.aot[band];
          ++n;
        }
      ASSERT_GT(n, kCopies * 9 / 10);
      const double mean = sum / n;
      const double spread = std::sqrt((sum2 - n * mean * mean) / (n - 1));
      double u2 = 0.0;
      int m = 0;
      for (const Result& r : ens)
        if (r.ensemble_retrieved >= 2) {
          u2 += static_cast<double>(r.aot_uncertainty[band]) * r.aot_uncertainty[band];
          ++m;
        }
      ASSERT_GT(m, kEnsembles * 9 / 10);
      const double estimate = std::sqrt(u2 / m);
      std::printf("mixture %d,%d tau %.2f band %zu: spread of copies %.5f, ensemble %.5f, ratio %.3f\n",
                  c.m.small_mode, c.m.big_mode, static_cast<double>(c.m.aot_550), band, spread, estimate,
                  estimate / spread);
      EXPECT_NEAR(estimate / spread, 1.0, 0.15) << c.m.small_mode << ',' << c.m.big_mode << " band " << band;
    }
  }
}

TEST_F(EnsembleApi, MoreNoiseMoreUncertainty) {
  std::vector<Observation> part(scene_->begin(), scene_->begin() + 1000);
  double last = 0.0;
  for (float level : {0.005f, 0.01f, 0.02f, 0.04f}) {
    const auto res = run(**tables_, part, noise(8, level, 0.1f * level, 17));
    std::vector<float> u;
    for (const Result& r : res)
      if (r.ensemble_retrieved >= 2) u.push_back(r.aot_uncertainty[1]);
    ASSERT_GT(u.size(), 100u);
    std::nth_element(u.begin(), u.begin() + static_cast<long>(u.size() / 2), u.end());
    const double median = u[u.size() / 2];
    std::printf("relative noise %.3f: median 0.55 um uncertainty %.5f over %zu\n", static_cast<double>(level), median,
                u.size());
    EXPECT_GT(median, last) << level;
    last = median;
  }
}

}  // namespace
