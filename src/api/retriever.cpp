/*
 * Runs one retrieval in a caller's working state and turns what is left there into a Result. The
 * retrieval must come first, since the line values, the reported rows, the spread and the model
 * spectrum are all read from that state afterwards. Retriever wraps this for single observations,
 * owning one working state that it reuses from call to call and sharing the tables.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "api/records.h"
#include "api/result_of.h"
#include "driver/result_format.h"
#include "driver/retrieval.h"
#include "inversion/minimise.h"
#include "inversion/solutions.h"

namespace ocean {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kGoodError = 3.0f;  // percent: the averaging's limit for a good solution

// An error of exactly 3.0 counts as good; a NaN error compares false and does not.
int count_good_solutions(const RunContext& c) {
  int n = 0;
  for (int j = 1; j <= kSolutions; ++j)
    if (c.array(row::fit_error, j) <= kGoodError) ++n;
  return n;
}

// Standard deviation of every row over the good solutions, which the
// averaging left in new_array best first.
void fill_spread(const RunContext& c, int good, Result& r) {
  // A standard deviation needs at least two solutions.
  if (good < 2) {
    r.spread.fill(kNaN);
    return;
  }
  // Rows count from 1, so the arrays have one extra element and index 0 stays unused.
  float ave[kRows + 1], sdev[kRows + 1];
  ave_std_of_rows(c.new_array, kRows, good, ave, sdev);
  for (int row = 1; row <= kRows; ++row) r.spread[static_cast<size_t>(row - 1)] = sdev[row];
}

// The mixture spectrum of the best-ranked solution (column 1 of the reported
// table): the fit's own objective evaluated once more at that solution's pair
// and weighting, on copies of the shared records.
void fill_model_reflectance(const Tables& t, const RunContext& c, Result& r) {
  // The table holds mode numbers as floats, hence the rounding. Big modes are numbered on after
  // the four small ones: a stored 7 becomes big mode 3.
  const int ismall = nearest_integer(c.ave_array(row::small_mode, 1));
  const int ibig = nearest_integer(c.ave_array(row::big_mode, 1)) - 4;
  const float weight = c.ave_array(row::small_weight, 1);
  // Mode numbers outside the tables would index beyond refsmall or refbig, so the spectrum becomes
  // NaN instead.
  if (ismall < 1 || ismall > kNsmall || ibig < 1 || ibig > kNbig) {
    r.model_reflectance.fill(kNaN);
    return;
  }
  One one = c.one;
  Two two = c.two;
  for (int itau = 1; itau <= kNtau; ++itau) {
    one.tau_grid(itau) = t.tauas(1, 2, itau);
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      one.ref_small_mode(iwav, itau) = c.refsmall(ismall, iwav, itau);
      one.ref_big_mode(iwav, itau) = c.refbig(ibig, iwav, itau);
    }
  }
  // Called for what it leaves in one.ref_model; the return value is not needed. The grid and both
  // modes' reflectances must be loaded before.
  fmin(weight, one, two);
  for (int b = 1; b <= kBands; ++b) r.model_reflectance[static_cast<size_t>(b - 1)] = one.ref_model(b);
}

}  // namespace

void retrieve_into(const Tables& t, const Observation& obs, RunContext& c, Result& r, bool spread_and_model) {
  retrieve(t, record_of(obs), c);

  set_line_values(result_record(c), r);

  r.retrieved = c.nsolution > 0;
  r.low_signal_notice = c.console_message != 0;
  // Column 2 is what gets reported, whereas the model spectrum takes its modes and weighting from
  // column 1.
  for (int row = 1; row <= kRows; ++row) r.reported[static_cast<size_t>(row - 1)] = c.ave_array(row, 2);
  if (r.retrieved) {
    r.good_solutions = count_good_solutions(c);
    if (spread_and_model) {
      fill_spread(c, r.good_solutions, r);
      fill_model_reflectance(t, c, r);
    } else {
      r.spread.fill(kNaN);
      r.model_reflectance.fill(kNaN);
    }
  } else {
    // Result fields are set on this path too, so a reused Result keeps no spread or spectrum from
    // an earlier observation.
    r.good_solutions = 0;
    r.spread.fill(kNaN);
    r.model_reflectance.fill(kNaN);
  }
}

struct Retriever::Context {
  RunContext run{};
};

Retriever::Retriever(std::shared_ptr<const Tables> tables)
    : tables_(std::move(tables)), context_(std::make_unique<Context>()) {
  // Tests the member, because the parameter has already been moved from.
  if (!tables_) throw std::invalid_argument("ocean::Retriever: no tables");
}

// Destructor and moves are defined here, where Context is complete, as the unique_ptr must be able
// to delete it.
Retriever::~Retriever() = default;
Retriever::Retriever(Retriever&&) noexcept = default;
Retriever& Retriever::operator=(Retriever&&) noexcept = default;

// Each call overwrites the shared context, so one Retriever must not serve two threads at once. A
// moved-from Retriever has no tables or context left to use.
Result Retriever::retrieve(const Observation& obs) {
  Result r;
  retrieve_into(*tables_, obs, context_->run, r);
  return r;
}

}  // namespace ocean
