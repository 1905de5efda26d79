// The batch front end as a library: cutting the input into observation
// lines, reading one line, the extra columns, the temporary file names, and
// the runner against one fresh retrieval per observation.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch/format.h"
#include "batch/lines.h"
#include "batch/output.h"
#include "batch/runner.h"
#include "batch/summary.h"
#include "driver/result_format.h"
#include "driver/retrieval.h"
#include "inversion/solutions.h"
#include "support/synth.h"
#include "tablegen.h"
#include "text/input_splitter.h"

namespace batch_cases {
std::vector<ocean::ObservationRecord> mixed_observations(const ocean::Tables& tables);
}  // namespace batch_cases

namespace {

using namespace ocean;
using namespace ocean::batch;

std::vector<InputLine> take_all(InputSplitter& s) {
  std::vector<InputLine> lines;
  s.take(s.available(), lines);
  return lines;
}

// (line number, text) of every queued line.
std::vector<std::pair<int64_t, std::string>> numbered(const std::vector<InputLine>& lines) {
  std::vector<std::pair<int64_t, std::string>> v;
  for (const InputLine& l : lines) v.emplace_back(l.number, std::string(l.text));
  return v;
}

TEST(InputSplitter, SkipsLineOneAndBlankLinesAndKeepsLineNumbers) {
  const std::string text = "1 2 3 4 5 6 7 8 9 10 11 12 13\n\n  \t\r\na\r\n  \n b \nlast";
  InputSplitter s;
  s.feed(text);
  const std::vector<std::pair<int64_t, std::string>> ended = {{4, "a\r"}, {6, " b "}};
  EXPECT_EQ(numbered(take_all(s)), ended);
  s.finish();  // a last line without LF counts only now
  const std::vector<std::pair<int64_t, std::string>> last = {{7, "last"}};
  EXPECT_EQ(numbered(take_all(s)), last);
  EXPECT_TRUE(s.any_byte());

  InputSplitter header_only;
  header_only.feed("header without line end");
  header_only.finish();
  EXPECT_EQ(header_only.available(), 0u);
  InputSplitter nothing;
  nothing.finish();
  EXPECT_FALSE(nothing.any_byte());
}

TEST(InputSplitter, PiecesOfAnySizeGiveTheLinesOfTheWhole) {
  std::mt19937 rng(7);
  std::string text = "h\n";
  for (int i = 0; i < 2000; ++i) {
    text += std::to_string(i);
    if (rng() % 5 == 0) text += "\n  ";
    text += rng() % 3 ? "\n" : "\r\n";
  }
  InputSplitter whole;
  whole.feed(text);
  whole.finish();
  const auto expected = numbered(take_all(whole));
  ASSERT_EQ(expected.size(), 2000u);

  for (int round = 0; round < 20; ++round) {
    InputSplitter s;
    std::vector<std::pair<int64_t, std::string>> got;
    std::vector<InputLine> lines;
    for (size_t pos = 0; pos < text.size();) {
      const size_t n = std::min<size_t>(text.size() - pos, 1 + rng() % 300);
      s.feed(std::string_view(text).substr(pos, n));
      pos += n;
      // Take some of what is queued, leaving the rest across the next feed.
      s.take(rng() % (s.available() + 1), lines);
      for (auto& p : numbered(lines)) got.push_back(p);
    }
    s.finish();
    for (auto& p : numbered(take_all(s))) got.push_back(p);
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

// Line 1 is passed over as it comes: however long, none of it is held.
TEST(InputSplitter, LineOneOfAnyLengthIsNotHeld) {
  for (const size_t piece : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    InputSplitter s;
    const std::string filler(piece, 'x');
    size_t fed = 0;
    while (fed < 3 * kMaxLineBytes) {  // well beyond the limit of the other lines
      s.feed(filler);
      fed += piece;
      ASSERT_EQ(s.pending_bytes(), 0u) << "pieces of " << piece << ", after " << fed;
    }
    s.feed("x\n1 2\n");
    s.finish();
    EXPECT_EQ(s.overlong_line(), 0) << piece;
    const std::vector<std::pair<int64_t, std::string>> expected = {{2, "1 2"}};
    EXPECT_EQ(numbered(take_all(s)), expected) << piece;
  }
}

// A line beyond the limit stops the splitting wherever its end falls, or if
// it never comes: the lines before it stay queued, nothing from it on is
// kept, and it is named.
TEST(InputSplitter, LineBeyondTheLimitIsNamedAndNotHeld) {
  const std::string at_limit(kMaxLineBytes, '7');
  const std::string beyond = at_limit + "7";
  const struct {
    const char* name;
    std::string text;
    bool finish;  // the input ends after text
  } cases[] = {
      {"LF in the same piece", "h\n1\n" + beyond + "\n2\n", false},
      {"no LF yet", "h\n1\n" + beyond, false},
      {"no LF before the end", "h\n1\n" + beyond, true},
      {"blank line", "h\n1\n" + std::string(kMaxLineBytes + 1, ' ') + "\n2\n", true},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{1000}, size_t{1} << 20, c.text.size()}) {
      InputSplitter s;
      for (size_t pos = 0; pos < c.text.size(); pos += piece) s.feed(std::string_view(c.text).substr(pos, piece));
      if (c.finish) s.finish();
      s.feed("3\n");  // taken no more
      const std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece);
      EXPECT_EQ(s.overlong_line(), 3) << what;
      EXPECT_EQ(s.pending_bytes(), 2u) << what;  // "1" and its LF alone
      const std::vector<std::pair<int64_t, std::string>> expected = {{2, "1"}};
      EXPECT_EQ(numbered(take_all(s)), expected) << what;
    }
  }
  // A line of exactly the limit is a line like any other.
  InputSplitter s;
  s.feed("h\n" + at_limit + "\n");
  s.feed(at_limit);
  s.finish();
  EXPECT_EQ(s.overlong_line(), 0);
  const std::vector<InputLine> lines = take_all(s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.size(), kMaxLineBytes);
  EXPECT_EQ(lines[1].text.size(), kMaxLineBytes);
}

TEST(ObservationLine, ReadsTheSingleProgramsFormsWithinTheLine) {
  struct Case {
    const char* text;
    float expect[13];
  };
  const Case cases[] = {
      {"1 2 3 4 5 6 7 8 9 10 11 12 13", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"1,2;3 , 4\t5 ,6,7,8,9,10,11,12,13\r", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {",2,,4,5,6,7,8,9,10,11,12,13", {0, 2, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"1.5e1 -2D0 .5 5. +1.25-3 6 7 8 9 10 11 12 13 14 junk", {15, -2, 0.5f, 5, 1.25e-3f, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"1 2 3 / 99 x", {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"/", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Observation obs;
    LineError error;
    ASSERT_TRUE(parse_line(InputLine{c.text, 9}, obs, error)) << c.text;
    const float got[13] = {obs.solar_zenith, obs.solar_azimuth, obs.view_zenith, obs.view_azimuth, obs.wind_u,
                           obs.wind_v, obs.reflectance[0], obs.reflectance[1], obs.reflectance[2],
                           obs.reflectance[3], obs.reflectance[4], obs.reflectance[5], obs.reflectance[6]};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(got[i], c.expect[i]) << c.text << " item " << i + 1;
  }
  // Items from an earlier line never leak into a later one.
  Observation obs;
  LineError error;
  ASSERT_TRUE(parse_line(InputLine{"9 9 9 9 9 9 9 9 9 9 9 9 9", 2}, obs, error));
  ASSERT_TRUE(parse_line(InputLine{"1 /", 3}, obs, error));
  EXPECT_EQ(obs.solar_zenith, 1.0f);
  EXPECT_EQ(obs.solar_azimuth, 0.0f);
  EXPECT_EQ(obs.reflectance[6], 0.0f);
}

TEST(ObservationLine, FailuresNameTheLineAndTheToken) {
  struct Case {
    const char* text;
    LineError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"1 2 3 4 5 6 7 8 9 10 11 12", LineError::too_few,
       "in.txt: line 42: fewer than 13 numbers in '1 2 3 4 5 6 7 8 9 10 11 12'"},
      {"1,2,3,4,5,6,7,8,9,10,11,12,", LineError::too_few,
       "in.txt: line 42: fewer than 13 numbers in '1,2,3,4,5,6,7,8,9,10,11,12,'"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 1.2.3", LineError::bad_token, "in.txt: line 42: '1.2.3' is not a number"},
      {"1 2 nan 4 5 6 7 8 9 10 11 12 13", LineError::bad_token, "in.txt: line 42: 'nan' is not a number"},
      {"1 2 3e 4 5 6 7 8 9 10 11 12 13", LineError::bad_token, "in.txt: line 42: '3e' is not a number"},
      {"1 2 \x01x\t4", LineError::bad_token, "in.txt: line 42: '\\x01x' is not a number"},
  };
  for (const Case& c : cases) {
    Observation obs;
    LineError error;
    EXPECT_FALSE(parse_line(InputLine{c.text, 42}, obs, error)) << c.text;
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(error.line, 42);
    EXPECT_EQ(describe(error, "in.txt"), c.message);
  }
}

TEST(ExtraColumns, EveryRowShownOnceWithItsOwnName) {
  std::set<int> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 56, 57, 77};  // the standard fields
  std::set<std::string> names;
  for (const QuantityInfo& c : extra_columns()) {
    EXPECT_TRUE(rows.insert(c.row).second) << "row " << c.row << " twice";
    EXPECT_TRUE(names.insert(std::string(c.name)).second) << c.name;
  }
  EXPECT_EQ(rows.size(), 77u);
  EXPECT_EQ(*rows.begin(), 1);
  EXPECT_EQ(*rows.rbegin(), 77);
  // Rows whose meaning the name must carry.
  const std::pair<int, const char*> known[] = {{10, "TAU_SMALL_470"}, {23, "TAU_BIG_2140"}, {24, "MASS"},
                                               {25, "CCN"}, {40, "ANG_550_870"}, {58, "FMF_550"},
                                               {61, "REF_470"}, {75, "Q_FIT"}, {76, "REFF"}};
  for (const auto& [r, name] : known) {
    bool found = false;
    for (const QuantityInfo& c : extra_columns()) found |= c.row == r && c.name == name;
    EXPECT_TRUE(found) << name;
  }

  EXPECT_EQ(batch_header(false), kResultHeader);
  const std::string h = batch_header(true);
  EXPECT_EQ(h.find(' '), std::string::npos) << h;
  EXPECT_EQ(h.rfind("TH0,TH,PHI,SCAT,T470,T550,T660,T870,T1240,T1640,T2140,ISML,IBIG,SMW,ERR,Q,QC,TAU_SMALL_470,", 0), 0u);
  EXPECT_EQ(std::count(h.begin(), h.end(), ','), 16 + static_cast<long>(extra_columns().size()));

  // The documentation lists every column.
  const std::string doc_path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                               "/docs/batch-columns.md";
  std::ifstream f(doc_path);
  ASSERT_TRUE(f) << doc_path;
  std::stringstream doc;
  doc << f.rdbuf();
  for (const QuantityInfo& c : extra_columns())
    EXPECT_NE(doc.str().find("`" + std::string(c.name) + "`"), std::string::npos) << c.name << " in " << doc_path;
}

TEST(ExtraColumns, ValuesReadBackExactly) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    std::string s;
    append_exact(v, s);
    float back = 0.0f;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
    ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(v)) << s;
  }
  const std::pair<float, const char*> spelt[] = {
      {std::numeric_limits<float>::quiet_NaN(), "NaN"}, {std::numeric_limits<float>::infinity(), "Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"}, {-999.0f, "-999"}, {0.1f, "0.1"}, {-0.0f, "-0"}};
  for (const auto& [v, text] : spelt) {
    std::string s;
    append_exact(v, s);
    EXPECT_EQ(s, text);
  }
}

TEST(TemporaryName, CarriesTheOutputNameAMarkerAndTheProcessId) {
  EXPECT_EQ(temporary_name("out.csv", 4242), ".out.csv.ocean_retrieval_batch-tmp.4242");
  EXPECT_EQ(temporary_pid(temporary_name("out.csv", 4242), "out.csv"), 4242);
  EXPECT_EQ(temporary_pid(temporary_name("a b", 2147483647), "a b"), 2147483647);
  // Names that are not a temporary file of out.csv.
  for (const char* entry : {"out.csv", ".out.csv", ".out.csv.ocean_retrieval_batch-tmp.",
                            ".out.csv.ocean_retrieval_batch-tmp.12a", ".out.csv.ocean_retrieval_batch-tmp.-12",
                            ".out.csv.ocean_retrieval_batch-tmp.0", ".out.csv.ocean_retrieval_batch-tmp.012",
                            ".out.csv.ocean_retrieval_batch-tmp.2147483648",
                            ".out.csv.ocean_retrieval_batch-tmp.99999999999", "out.csv.ocean_retrieval_batch-tmp.12",
                            ".other.csv.ocean_retrieval_batch-tmp.12", ".out.csv.x.ocean_retrieval_batch-tmp.12",
                            ".out.csv.tmp.Ab12Cd"})
    EXPECT_EQ(temporary_pid(entry, "out.csv"), -1) << entry;
  // Another output whose name starts with the same letters.
  EXPECT_EQ(temporary_pid(".out.csv.ocean_retrieval_batch-tmp.12", "out"), -1);
}

// ---------------------------------------------------------------------------
// The runner on tables built in memory.

class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables_ = allocate_tables().release();
    tablegen::model_tables(*tables_, 1);
  }
  static void TearDownTestSuite() { TablesDeleter{}(tables_); }

  // What one fresh run per observation gives, written out by hand.
  static std::string fresh_lines(const std::vector<ObservationRecord>& obs, bool all, BatchSummary& summary) {
    std::string out;
    for (const ObservationRecord& o : obs) {
      auto ctx = std::make_unique<RunContext>();
      retrieve(*tables_, o, *ctx);
      out += format_result_line(result_record(*ctx));
      if (all)
        for (const QuantityInfo& c : extra_columns()) {
          out += ",";
          append_exact(ctx->ave_array(c.row, 2), out);
        }
      out += "\n";
      ++summary.observations;
      summary.retrieved += ctx->ave_array(row::small_mode, 2) >= 1.0f;
      summary.console_lines += ctx->console_message;
      ++summary.codes[ctx->one.qcontrol];
    }
    return out;
  }

  static Tables* tables_;
};
Tables* Runner::tables_ = nullptr;

// A batch of several slots of lines, cycling through the mixed cases.
struct Batch {
  std::vector<ObservationRecord> obs;
  std::string text;
  std::vector<InputLine> lines;
};

Batch make_batch(const Tables& t, size_t n) {
  const std::vector<ObservationRecord> cases = batch_cases::mixed_observations(t);
  Batch b;
  b.text = "header\n";
  for (size_t i = 0; i < n; ++i) {
    b.obs.push_back(cases[(i * 7) % cases.size()]);
    b.text += testing_support::observation_line(b.obs.back()) + "\n";
  }
  return b;
}

TEST_F(Runner, LinesAndCountsAreThoseOfFreshRunsForAnyThreadCount) {
  Batch b = make_batch(*tables_, 300);  // five slots, the last one short
  InputSplitter s;
  s.feed(b.text);
  s.finish();
  s.take(s.available(), b.lines);
  ASSERT_EQ(b.lines.size(), 300u);
  for (bool all : {false, true}) {
    BatchSummary expected_summary;
    const std::string expected = fresh_lines(b.obs, all, expected_summary);
    EXPECT_EQ(expected_summary.codes.size(), 10u);  // -9 -8 -6 0 3 8 10 12 14 20
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (all ? ", all quantities" : ""));
      BatchRunner runner(*tables_, threads, all);
      std::string out;
      BatchSummary summary;
      LineError error;
      size_t last_progress = 0;
      // Three blocks through one runner as the program drives it, each
      // formatted while the next is read: nothing of one shows in another.
      const std::span<const InputLine> blocks[] = {std::span(b.lines).first(100),
                                                   std::span(b.lines).subspan(100, 150),
                                                   std::span(b.lines).subspan(250)};
      ASSERT_TRUE(runner.format_and_read(blocks[0], out, summary, error));
      EXPECT_EQ(out, "");
      runner.retrieve([&](size_t done) { last_progress = done; });
      EXPECT_EQ(last_progress, 100u);
      ASSERT_TRUE(runner.format_and_read(blocks[1], out, summary, error));
      EXPECT_EQ(summary.observations, 100);
      runner.retrieve();
      ASSERT_TRUE(runner.format_and_read(blocks[2], out, summary, error));
      EXPECT_EQ(summary.observations, 250);
      runner.retrieve();
      ASSERT_TRUE(runner.format_and_read({}, out, summary, error));
      EXPECT_EQ(out, expected);
      // Nothing left: nothing more.
      runner.retrieve();
      ASSERT_TRUE(runner.format_and_read({}, out, summary, error));
      EXPECT_EQ(out, expected);
      EXPECT_EQ(summary.observations, expected_summary.observations);
      EXPECT_EQ(summary.retrieved, expected_summary.retrieved);
      EXPECT_EQ(summary.console_lines, expected_summary.console_lines);
      EXPECT_EQ(summary.codes, expected_summary.codes);
    }
  }
}

TEST_F(Runner, ReportsTheFirstBadLineInInputOrder) {
  const Batch b = make_batch(*tables_, 400);
  struct Bad {
    size_t index;
    const char* text;
    LineError::Kind kind;
    const char* token;
  };
  // Slots 1, 3 and 6 of 64 lines each; every variant drops the earliest.
  const std::vector<Bad> bad = {{70, "1 2 3 x 5", LineError::bad_token, "x"},
                                {200, "1 2 3", LineError::too_few, "1 2 3"},
                                {390, "bad", LineError::bad_token, "bad"}};
  const Batch good = make_batch(*tables_, 130);
  std::vector<std::string> good_texts;
  for (const ObservationRecord& o : good.obs) good_texts.push_back(testing_support::observation_line(o));
  std::vector<InputLine> good_lines;
  for (size_t i = 0; i < good_texts.size(); ++i) good_lines.push_back(InputLine{good_texts[i], static_cast<int64_t>(i) + 2});
  BatchSummary good_summary;
  const std::string good_expected = fresh_lines(good.obs, false, good_summary);
  for (size_t first = 0; first < bad.size(); ++first) {
    std::vector<std::string> texts;
    for (const ObservationRecord& o : b.obs) texts.push_back(testing_support::observation_line(o));
    for (size_t k = first; k < bad.size(); ++k) texts[bad[k].index] = bad[k].text;
    std::vector<InputLine> lines;
    for (size_t i = 0; i < texts.size(); ++i) lines.push_back(InputLine{texts[i], static_cast<int64_t>(i) + 2});
    for (int threads : {1, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", first bad line " + std::to_string(bad[first].index));
      BatchRunner runner(*tables_, threads, false);
      std::string out;
      BatchSummary summary;
      LineError error;
      EXPECT_FALSE(runner.run_block(lines, out, summary, error));
      EXPECT_EQ(error.line, static_cast<int64_t>(bad[first].index) + 2);
      EXPECT_EQ(error.kind, bad[first].kind);
      EXPECT_EQ(error.token, bad[first].token);
      EXPECT_EQ(out, "");
      // After a block of good lines: that block is formatted all the same.
      error = LineError{};
      ASSERT_TRUE(runner.format_and_read(good_lines, out, summary, error));
      runner.retrieve();
      EXPECT_FALSE(runner.format_and_read(lines, out, summary, error));
      EXPECT_EQ(error.line, static_cast<int64_t>(bad[first].index) + 2);
      EXPECT_EQ(out, good_expected);
      EXPECT_EQ(summary.observations, static_cast<int64_t>(good_lines.size()));
    }
  }
  // The summary line.
  BatchSummary s;
  s.observations = 12;
  s.retrieved = 7;
  s.console_lines = 1;
  s.codes = {{0, 5}, {-6, 2}, {20, 5}};
  EXPECT_EQ(summary_text(s), "12 observations, 7 retrieved, 1 with the weak-signal notice; codes -6: 2, 0: 5, 20: 5");
  EXPECT_EQ(summary_text(BatchSummary{}), "0 observations, 0 retrieved, 0 with the weak-signal notice; codes none");
}

}  // namespace

// ---------------------------------------------------------------------------
// Observations of every reachable kind, shared with the end-to-end tests.

namespace batch_cases {

using namespace ocean;
using testing_support::Truth;

// Geometry and wind for synthesise(): grid angles, glint angle above 40.
Truth open_gate(int ismall, int ibig, float weight, float tau550) {
  return Truth{36.0f, 24.0f, 120.0f, 6.0f, ismall, ibig, weight, tau550};
}

std::vector<ObservationRecord> mixed_observations(const Tables& t) {
  using testing_support::rayleigh_band4;
  using testing_support::synthesise;
  std::vector<ObservationRecord> v;
  auto add = [&v](ObservationRecord o) { v.push_back(o); };
  // Retrievals (code 0) at off-grid geometry and wind.
  add(synthesise(t, open_gate(2, 3, 0.4f, 0.6f)));
  add(synthesise(t, Truth{41.3f, 17.9f, 97.25f, 8.7f, 1, 4, 0.75f, 0.35f}));
  add(synthesise(t, Truth{12.5f, 55.0f, 160.0f, 1.0f, 4, 1, 0.2f, 1.4f}));
  add(synthesise(t, Truth{60.0f, 8.0f, 30.0f, 15.0f, 3, 5, 0.55f, 0.9f}));
  // Rejected by the geometry (-6).
  {
    ObservationRecord o = v[0];
    o.mthet0 = 86.0f;
    add(o);
  }
  // A poor fit (8 or 0 by the number of good solutions): band 1 doubled.
  {
    ObservationRecord o = synthesise(t, open_gate(1, 2, 0.5f, 0.5f));
    o.ref_meas[0] *= 2.0f;
    add(o);
  }
  // Gate closed at a glint angle of 20 (code 0, nothing retrieved) and of 35 (10).
  add(synthesise(t, Truth{10.0f, 10.0f, 180.0f, 6.0f, 2, 2, 0.5f, 0.3f}));
  add(synthesise(t, Truth{20.0f, 15.0f, 180.0f, 6.0f, 2, 2, 0.5f, 0.3f}));
  // In the glint band with band 1 at 0.9 x band 3 the in-glint ratio flag
  // opens the gate: a thin aerosol comes out below -0.01 (-8), a thicker one
  // is flagged (12).
  for (float tau550 : {0.3f, 1.0f}) {
    ObservationRecord o = synthesise(t, Truth{20.0f, 15.0f, 180.0f, 6.0f, 2, 2, 0.5f, tau550});
    o.ref_meas[0] = 0.9f * o.ref_meas[2];
    add(o);
  }
  // Off-glint ratio flag (14).
  {
    ObservationRecord o = synthesise(t, open_gate(3, 1, 0.3f, 0.8f));
    o.ref_meas[0] = 0.7f * o.ref_meas[2];
    add(o);
  }
  // Low signal: band 4 below 1.1 x Rayleigh (20); between 1.1 and 1.5 times
  // it with a missing value (3), and without one (retrieved, console line).
  {
    ObservationRecord o = synthesise(t, open_gate(2, 3, 0.4f, 0.6f));
    const float ray4 = rayleigh_band4(t, o);
    o.ref_meas[3] = 0.9f * ray4;
    add(o);
    o.ref_meas[3] = 1.2f * ray4;
    add(o);
    o.ref_meas[6] = 99999.0f;
    add(o);
  }
  // Missing value in band 6 (0, nothing retrieved); band 1 is never tested.
  {
    ObservationRecord o = synthesise(t, open_gate(2, 3, 0.4f, 0.6f));
    o.ref_meas[5] = 100000.0f;
    add(o);
    o = synthesise(t, open_gate(2, 3, 0.4f, 0.6f));
    o.ref_meas[0] = 99999.0f;
    add(o);
  }
  // Far beyond the thickest grid point (-9 when the reported 0.55 um
  // thickness passes 5).
  add(synthesise(t, open_gate(4, 5, 0.2f, 9.0f)));
  return v;
}

}  // namespace batch_cases
