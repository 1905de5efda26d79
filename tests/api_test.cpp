// The public API against the run flow and the programs: the same bits from
// Retriever, retrieve_many on any number of threads, the single program and
// the batch program; the quantities beyond the result line; the errors.
#include "ocean_retrieval/ocean_retrieval.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/result_of.h"
#include "driver/context.h"
#include "driver/result_format.h"
#include "driver/retrieval.h"
#include "inversion/solutions.h"
#include "lut/read_look.h"
#include "support/scratch.h"
#include "support/synth.h"

namespace {

using testing_support::ScratchDir;

using ocean::observation_of;

// Compares n floats as raw memory, so two NaNs with the same bits are equal and 0.0 differs from
// -0.0, where == would say the opposite on both counts.
bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// Every field of two results, bit for bit (NaN included).
void expect_same(const ocean::Result& a, const ocean::Result& b, size_t i) {
  EXPECT_EQ(ocean::format_result_line(a), ocean::format_result_line(b)) << "observation " << i;
  // The four floats from solar_zenith on are read as one block, which counts on the three members
  // after it being floats that directly follow it in Result.
  EXPECT_TRUE(same_bits(&a.solar_zenith, &b.solar_zenith, 4)) << i;
  EXPECT_TRUE(same_bits(a.aot.data(), b.aot.data(), 7)) << i;
  EXPECT_TRUE(same_bits(&a.small_mode_weighting, &b.small_mode_weighting, 1)) << i;
  EXPECT_TRUE(same_bits(&a.fitting_error, &b.fitting_error, 1)) << i;
  EXPECT_TRUE(same_bits(a.reported.data(), b.reported.data(), 77)) << i;
  EXPECT_TRUE(same_bits(a.spread.data(), b.spread.data(), 77)) << i;
  EXPECT_TRUE(same_bits(a.model_reflectance.data(), b.model_reflectance.data(), 7)) << i;
  EXPECT_EQ(a.retrieved, b.retrieved) << i;
  EXPECT_EQ(a.low_signal_notice, b.low_signal_notice) << i;
  EXPECT_EQ(a.good_solutions, b.good_solutions) << i;
}

// Suite-wide fixture: loading the tables and building the observations happens once, and the tests
// share the outcome by pointer. Entry i of records_ and of observations_ is the same observation
// in two types, so a test can run it through the internal flow and through the public API and
// compare by index. Tests must leave all of it unchanged.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    testing_support::install_tables(dir_->path());
    tables_ = new std::shared_ptr<const ocean::Tables>(ocean::load_tables(dir_->path()));
    records_ = new std::vector<ocean::ObservationRecord>(testing_support::golden_observations(**tables_));
    observations_ = new std::vector<ocean::Observation>;
    for (const auto& r : *records_) observations_->push_back(observation_of(r));
  }
  static void TearDownTestSuite() {
    delete observations_;
    delete records_;
    delete tables_;
    delete dir_;
  }

  static std::vector<ocean::Result> one_by_one() {
    // One Retriever serves the whole list, so anything an observation left behind in it would
    // reach the next one; the calls on many observations are measured against these results.
    ocean::Retriever retriever(*tables_);
    std::vector<ocean::Result> out;
    for (const auto& o : *observations_) out.push_back(retriever.retrieve(o));
    return out;
  }

  static ScratchDir* dir_;
  static std::shared_ptr<const ocean::Tables>* tables_;
  static std::vector<ocean::ObservationRecord>* records_;
  static std::vector<ocean::Observation>* observations_;
};

ScratchDir* Api::dir_ = nullptr;
std::shared_ptr<const ocean::Tables>* Api::tables_ = nullptr;
std::vector<ocean::ObservationRecord>* Api::records_ = nullptr;
std::vector<ocean::Observation>* Api::observations_ = nullptr;

TEST_F(Api, RetrieverGivesTheRunFlowsLineAndReportedValues) {
  ocean::Retriever retriever(*tables_);
  // One context is used again for each record; its contents are valid for record i until the next
  // retrieve call, so the comparisons stay inside the loop.
  auto ctx = std::make_unique<ocean::RunContext>();
  for (size_t i = 0; i < records_->size(); ++i) {
    ocean::retrieve(**tables_, (*records_)[i], *ctx);
    const ocean::Result r = retriever.retrieve((*observations_)[i]);
    ASSERT_EQ(ocean::format_result_line(r), ocean::format_result_line(ocean::result_record(*ctx))) << i;
    // Rows of ave_array count from 1 and reported from 0: row 77 is compared with reported[76].
    // Column 2 holds the reported value.
    for (int row = 1; row <= 77; ++row)
      ASSERT_TRUE(same_bits(&r.reported[static_cast<size_t>(row - 1)], &ctx->ave_array(row, 2), 1)) << i;
    EXPECT_EQ(r.retrieved, r.small_mode != 0) << i;
    EXPECT_EQ(r.low_signal_notice, ctx->console_message != 0) << i;
  }
}

TEST_F(Api, RetrieveManyIsIndependentOfTheThreadCount) {
  const std::vector<ocean::Result> reference = one_by_one();
  for (unsigned threads : {1u, 3u, 8u}) {
    std::vector<ocean::Result> results(observations_->size());
    std::vector<size_t> reports;
    ocean::ManyOptions options;
    options.threads = threads;
    options.progress = [&](size_t done, size_t total) {
      EXPECT_EQ(total, observations_->size());
      // There is no lock here, so the test counts on progress calls not overlapping, whichever
      // thread makes them.
      reports.push_back(done);
    };
    ocean::retrieve_many(**tables_, *observations_, results, options);
    for (size_t i = 0; i < results.size(); ++i) expect_same(results[i], reference[i], i);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), observations_->size());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  }
}

TEST_F(Api, RetrieveManyWithoutSpreadAndModelGivesEveryOtherValue) {
  std::vector<ocean::Result> expected = one_by_one();
  for (ocean::Result& r : expected) {
    // expect_same compares bits, so the values left out must be this very NaN pattern and not just
    // some NaN.
    r.spread.fill(std::numeric_limits<float>::quiet_NaN());
    r.model_reflectance.fill(std::numeric_limits<float>::quiet_NaN());
  }
  std::vector<ocean::Result> results(observations_->size());
  ocean::ManyOptions options;
  options.threads = 4;
  options.spread_and_model_reflectance = false;
  ocean::retrieve_many(**tables_, *observations_, results, options);
  for (size_t i = 0; i < results.size(); ++i) expect_same(results[i], expected[i], i);
}

TEST_F(Api, RetrieveManyRefusesSpansOfDifferentSizes) {
  std::vector<ocean::Result> results(3);
  EXPECT_THROW(ocean::retrieve_many(**tables_, std::span(*observations_).first(4), results),
               std::invalid_argument);
  ocean::retrieve_many(**tables_, {}, {});  // nothing to do is fine
}

TEST_F(Api, RetrieveEachHandsOverTheResultsOfRetrieveMany) {
  const std::vector<ocean::Result> reference = one_by_one();
  const size_t n = observations_->size();
  for (unsigned threads : {1u, 5u}) {
    std::vector<ocean::Result> results(n);
    // Counters per index instead of one total: an observation fetched twice and another missed
    // would otherwise cancel out. Threads write to different elements, so no lock is needed as
    // long as no index is handed out twice.
    std::vector<int> fetched(n), stored(n);
    ocean::ManyOptions options;
    options.threads = threads;
    ocean::retrieve_each(
        **tables_, n,
        [&](size_t i, ocean::Observation& obs) {
          ++fetched[i];
          obs = (*observations_)[i];
        },
        [&](size_t i, const ocean::Result& r) {
          ++stored[i];
          results[i] = r;
        },
        options);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(fetched[i], 1) << i;
      ASSERT_EQ(stored[i], 1) << i;
      expect_same(results[i], reference[i], i);
    }
  }
}

TEST_F(Api, RetrieveEachStopsAtTheFirstExceptionOfACallback) {
  std::atomic<size_t> stored{0};
  ocean::ManyOptions options;
  options.threads = 4;
  auto fetch = [&](size_t i, ocean::Observation& obs) {
    // The set must hold more than 700 observations, or this index is not reached and no exception
    // comes. Observation 700 itself is not stored, so the count below stays under the total.
    if (i == 700) throw std::runtime_error("no observation 700");
    obs = (*observations_)[i];
  };
  EXPECT_THROW(ocean::retrieve_each(**tables_, observations_->size(), fetch,
                                    [&](size_t, const ocean::Result&) { ++stored; }, options),
               std::runtime_error);
  EXPECT_LT(stored.load(), observations_->size());
  EXPECT_THROW(ocean::retrieve_each(**tables_, 1, {}, {}), std::invalid_argument);
}

// The batch program's lines with every quantity, and the single program's
// line for a sample of the set, against the library's results.
TEST_F(Api, ResultsAreTheProgramsLines) {
  const std::vector<ocean::Result> results = one_by_one();
  std::string input = "header\n";
  for (const auto& r : *records_) {
    // observation_file starts with a header line of its own; cutting up to the first LF leaves the
    // observation, and the joined input keeps the single header above.
    const std::string f = testing_support::observation_file(r);
    input += f.substr(f.find('\n') + 1);
  }
  ScratchDir work;
  testing_support::write_file(work.file("in.csv"), input);
  const auto run = testing_support::run_program(
      OCEAN_RETRIEVAL_BATCH_EXE, {"--tables", dir_->path(), "--all-quantities", "in.csv", "out.csv"}, work.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string out = testing_support::read_file(work.file("out.csv"));
  size_t pos = out.find('\n') + 1;
  for (size_t i = 0; i < results.size(); ++i) {
    const size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    ASSERT_EQ(line.substr(0, 115), ocean::format_result_line(results[i])) << i;
    // The extra columns: every quantity but the 12 of the standard fields.
    size_t c = 115;
    for (const ocean::QuantityInfo& q : ocean::quantities()) {
      // Rows 1 to 9 with 56, 57 and 77 make those 12, which leaves 65 of the 77 quantities to be
      // read here.
      if (q.row <= 9 || q.row == 56 || q.row == 57 || q.row == 77) continue;
      ASSERT_EQ(line[c], ',') << i;
      // c stands on the comma before a field and end on the one after it. For the last field find
      // gives npos, which min turns into the line's length.
      const size_t end = std::min(line.find(',', c + 1), line.size());
      const std::string text = line.substr(c + 1, end - c - 1);
      float v = 0.0f;
      if (text == "NaN") {
        v = std::nanf("");
      } else {
        ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), v).ec, std::errc()) << text;
      }
      const float want = results[i].value(q.quantity);
      // The text NaN does not carry the bits of the original, so NaN is matched by kind; other
      // values must come back from the text bit for bit.
      EXPECT_TRUE(std::isnan(want) ? std::isnan(v) : same_bits(&v, &want, 1)) << i << " " << q.name;
      c = end;
    }
    EXPECT_EQ(c, line.size()) << i;
  }

  // The single program, one run per observation, on a sample of every code.
  std::vector<size_t> sample;
  std::vector<int> seen;
  for (size_t i = 0; i < results.size() && sample.size() < 24; ++i) {
    // Code and level in one number, distinct for levels 0 to 3: code 2 with level 3 gives 11. Up
    // to two observations are taken for each key, 24 in total at the most.
    const int key = results[i].error_code * 4 + results[i].quality_level;
    if (std::count(seen.begin(), seen.end(), key) < 2) {
      seen.push_back(key);
      sample.push_back(i);
    }
  }
  for (size_t i : sample) {
    // The single program reads and writes fixed names in its working directory, so a fresh
    // directory keeps the runs apart.
    ScratchDir d;
    testing_support::install_tables(d.path());
    testing_support::write_file(d.file("ocean_input.csv"), testing_support::observation_file((*records_)[i]));
    const auto r = testing_support::run_program(OCEAN_RETRIEVAL_EXE, {}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = testing_support::read_file(d.file("ocean_retrieval.csv"));
    EXPECT_EQ(file, std::string(ocean::result_header()) + "\n" + ocean::format_result_line(results[i]) + "\n");
    EXPECT_EQ(!r.out.empty(), results[i].low_signal_notice) << i;
  }
}

// The spread is the standard deviation over the good solutions in their
// ranking order, by the averaging's own mean-and-deviation routine.
TEST_F(Api, SpreadIsTheDeviationOverTheGoodSolutions) {
  ocean::Retriever retriever(*tables_);
  auto ctx = std::make_unique<ocean::RunContext>();
  // Counts how often each of the three outcomes came up; the limits at the end keep the test from
  // passing with a branch hardly visited.
  int checked_many = 0, checked_few = 0, checked_none = 0;
  for (size_t i = 0; i < records_->size(); ++i) {
    const ocean::Result r = retriever.retrieve((*observations_)[i]);
    if (!r.retrieved) {
      EXPECT_TRUE(std::all_of(r.spread.begin(), r.spread.end(), [](float v) { return std::isnan(v); }));
      EXPECT_TRUE(std::all_of(r.model_reflectance.begin(), r.model_reflectance.end(),
                              [](float v) { return std::isnan(v); }));
      EXPECT_EQ(r.good_solutions, 0);
      ++checked_none;
      continue;
    }
    ocean::retrieve(**tables_, (*records_)[i], *ctx);
    float errors[20];
    int32_t rank[20];
    // Solutions count from 1 and errors from 0. indexx also gives numbers from 1: a rank[0] of 7
    // means that solution 7, errors[6], comes first.
    for (int j = 1; j <= 20; ++j) errors[j - 1] = ctx->array(ocean::row::fit_error, j);
    ocean::indexx(20, errors, rank);
    std::vector<int> good;
    for (int k = 0; k < 20; ++k)
      if (errors[rank[k] - 1] <= 3.0f) good.push_back(rank[k]);
    ASSERT_EQ(r.good_solutions, static_cast<int>(good.size())) << i;
    // One value or none has no deviation, so the spread must be NaN although the observation was
    // retrieved.
    if (good.size() < 2) {
      EXPECT_TRUE(std::all_of(r.spread.begin(), r.spread.end(), [](float v) { return std::isnan(v); }));
      ++checked_few;
      continue;
    }
    for (int row = 1; row <= 77; ++row) {
      float data[20];
      // Taken in ranking order: a sum in single precision depends on the order of its terms, and
      // the check is on the bits.
      for (size_t k = 0; k < good.size(); ++k) data[k] = ctx->array(row, good[k]);
      float ave = 0.0f, sdev = 0.0f;
      ocean::ave_std(data, static_cast<int>(good.size()), ave, sdev);
      ASSERT_TRUE(same_bits(&r.spread[static_cast<size_t>(row - 1)], &sdev, 1)) << i << " row " << row;
    }
    ++checked_many;
  }
  EXPECT_GT(checked_many, 100);
  EXPECT_GT(checked_few, 50);
  EXPECT_GT(checked_none, 50);
}

// A closure case: the observation is the mixture of a known pair at a known
// weighting and thickness on the table grid, so the best solution's model
// spectrum is the spectrum it was made from.
TEST_F(Api, ModelReflectanceOfAClosureCaseIsTheSynthesisedSpectrum) {
  const testing_support::Truth cases[] = {
      {36.0f, 24.0f, 120.0f, 6.0f, 2, 4, 0.25f, 0.8f},
      {36.0f, 24.0f, 120.0f, 6.0f, 3, 5, 0.6f, 0.5f},
  };
  ocean::Retriever retriever(*tables_);
  for (const testing_support::Truth& t : cases) {
    const ocean::ObservationRecord rec = testing_support::synthesise(**tables_, t);
    const ocean::Result r = retriever.retrieve(observation_of(rec));
    ASSERT_TRUE(r.retrieved);
    // The best-ranked solution is the pair that made the observation.
    ASSERT_EQ(r.reported[ocean::index(ocean::Quantity::ISML)], static_cast<float>(t.ismall));
    // The tolerance is relative to the band: a reflectance of 0.2 may be off by 0.0002.
    for (int b = 0; b < 7; ++b)
      EXPECT_NEAR(r.model_reflectance[static_cast<size_t>(b)], rec.ref_meas[b], 1e-3f * rec.ref_meas[b])
          << "pair " << t.ismall << "," << t.ibig << " band " << b + 1;
  }
}

// ---------------------------------------------------------------------------
// Errors

std::string first_number_line(const std::string& text, int& number, size_t& begin) {
  // Finds the first line holding a digit. number counts lines from 1, begin is the offset of that
  // line in text, and the return value is the line without its LF. With no such line the result is
  // empty and begin is left as it was.
  number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    ++number;
    if (line.find_first_of("0123456789") != std::string::npos) {
      begin = pos;
      return line;
    }
    pos = eol + 1;
  }
  return {};
}

TEST(ApiErrors, TableErrorsCarryWhereTheLoadFailed) {
  ScratchDir dir;
  testing_support::install_tables(dir.path());
  const std::string name = "small_v2c1.dat.v6";
  const std::string path = dir.file(name);
  const std::string original = testing_support::read_file(path);

  auto load_error = [&]() -> ocean::TableError {
    try {
      ocean::load_tables(dir.path());
    } catch (const ocean::TableError& e) {
      // Returned by value, so the error outlives the handler and its fields can be checked
      // outside.
      return e;
    }
    ADD_FAILURE() << "no TableError";
    // Reached when no TableError was thrown; the failure is already recorded, and the lambda still
    // needs an object to return.
    return ocean::TableError("", ocean::TableError::Kind::read, {}, 0, 0, 0, 0);
  };
  auto expect_program_message = [&](const ocean::TableError& e) {
    // Loads the same directory again by the programs' own reader, so it must be called while the
    // file is still in the broken state that gave e.
    auto tables = ocean::allocate_tables();
    EXPECT_EQ(e.what(), ocean::read_look(*tables, dir.path()).message);
  };

  // Missing.
  std::filesystem::remove(path);
  {
    const ocean::TableError e = load_error();
    EXPECT_EQ(e.kind(), ocean::TableError::Kind::missing);
    EXPECT_EQ(e.file().filename(), name);
    EXPECT_EQ(e.line(), 0);
    expect_program_message(e);
  }

  // Not a regular file: a FIFO, refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  {
    const ocean::TableError e = load_error();
    EXPECT_EQ(e.kind(), ocean::TableError::Kind::not_regular);
    EXPECT_EQ(e.file().filename(), name);
    EXPECT_EQ(e.line(), 0);
    expect_program_message(e);
  }
  // The FIFO has to go before the next write: opening it for writing would wait for a reader.
  std::filesystem::remove(path);

  // Short: the first 1000 lines only.
  size_t cut = 0;
  for (int k = 0; k < 1000; ++k) cut = original.find('\n', cut) + 1;
  testing_support::write_file(path, original.substr(0, cut));
  {
    const ocean::TableError e = load_error();
    EXPECT_EQ(e.kind(), ocean::TableError::Kind::end_of_file);
    EXPECT_EQ(e.file().filename(), name);
    EXPECT_EQ(e.line(), 1001);
    EXPECT_EQ(e.first_column(), 0);
    expect_program_message(e);
  }

  // A bad value: a letter in place of the first digit of the first line of
  // numbers.
  int number = 0;
  size_t begin = 0;
  const std::string line = first_number_line(original, number, begin);
  ASSERT_FALSE(line.empty());
  const size_t digit = line.find_first_of("0123456789");
  std::string bad = original;
  // begin is an offset in the file and digit one in the line; their sum is the byte to spoil.
  bad[begin + digit] = 'x';
  testing_support::write_file(path, bad);
  {
    const ocean::TableError e = load_error();
    EXPECT_EQ(e.kind(), ocean::TableError::Kind::bad_value);
    EXPECT_EQ(e.line(), number);
    // Columns count from 1, so a spoilt byte at offset 3 is column 4, and the reported range of
    // columns must include it.
    EXPECT_LE(e.first_column(), static_cast<int>(digit) + 1);
    EXPECT_GE(e.last_column(), static_cast<int>(digit) + 1);
    EXPECT_EQ(e.os_error(), 0);
    expect_program_message(e);
  }
}

TEST(ApiErrors, InputErrorsNameTheTokenAndWhereItStands) {
  struct Case {
    std::string line;
    ocean::InputError::Kind kind;
    int column;
    std::string token;
  };
  // Columns count from 1: in the first line x3 follows four characters and starts at 5, in the
  // second the two leading blanks count too. A line that is too short has no column, and its token
  // is the whole text.
  const Case cases[] = {
      {"1,2,x3,4,5,6,7,8,9,10,11,12,13", ocean::InputError::Kind::bad_token, 5, "x3"},
      {"  1 2 3 4 5 6 7 8 9 10 11 12 1.2.3", ocean::InputError::Kind::bad_token, 30, "1.2.3"},
      {"1,2,3", ocean::InputError::Kind::too_few, 0, "1,2,3"},
  };
  for (const Case& c : cases) {
    try {
      ocean::parse_observation_line(c.line);
      ADD_FAILURE() << c.line;
    } catch (const ocean::InputError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.line;
      EXPECT_EQ(e.column(), c.column) << c.line;
      EXPECT_EQ(e.token(), c.token) << c.line;
      EXPECT_EQ(e.line(), 0);
    }
  }
  // A slash ends the list; what is left is 0.
  const ocean::Observation o = ocean::parse_observation_line("10 20 30 / junk");
  // Three values were given, so view_zenith is the last one set and view_azimuth the first one
  // left at 0.
  EXPECT_EQ(o.view_zenith, 30.0f);
  EXPECT_EQ(o.view_azimuth, 0.0f);

  // In a text, the line number; blank lines count as lines.
  try {
    ocean::parse_observations("header\n1 2 3 4 5 6 7 8 9 10 11 12 13\n \n1 2 3 4 5 6 7 8 9 10 11 12 1e\n");
    ADD_FAILURE();
  } catch (const ocean::InputError& e) {
    EXPECT_EQ(e.line(), 4);
    EXPECT_EQ(e.token(), "1e");
    EXPECT_EQ(std::string(e.what()), "line 4: '1e' is not a number");
  }
  ScratchDir dir;
  try {
    ocean::read_observations(dir.file("none.csv"));
    ADD_FAILURE();
  } catch (const ocean::InputError& e) {
    EXPECT_EQ(e.kind(), ocean::InputError::Kind::read);
    EXPECT_NE(e.os_error(), 0);
  }
  testing_support::write_file(dir.file("obs.csv"), "h\n\n1 2 3 4 5 6 7 8 9 10 11 12 0.0122\n");
  const auto obs = ocean::read_observations(dir.file("obs.csv"));
  // The empty line gives no observation. Element 6 is the seventh reflectance, the last of the 13
  // values.
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].reflectance[6], 0.0122f);
}

TEST(ApiErrors, NamesAndVersion) {
  EXPECT_EQ(ocean::quantity_name(ocean::Quantity::TAU_SMALL_550), "TAU_SMALL_550");
  EXPECT_EQ(ocean::quantities()[76].name, "IBIG");
  EXPECT_EQ(ocean::table_file_names()[0], "small_v1c1.dat.v6");
  EXPECT_EQ(ocean::table_file_names()[7], "big_v4c1.dat.v8");
  EXPECT_EQ(ocean::result_header().size(), 80u);
  EXPECT_FALSE(ocean::version().empty());
}

}  // namespace
