// ocean_retrieval_batch run as a user runs it: its lines against one run of
// ocean_retrieval per observation, the extra columns against the solution
// table, and every failure with what it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/format.h"
#include "driver/context.h"
#include "driver/retrieval.h"
#include "inversion/solutions.h"
#include "lut/read_look.h"
#include "support/scratch.h"
#include "support/synth.h"

namespace batch_cases {
// The tests below count on the order of this list: entry 0 is a retrieved observation, entry 4 one
// whose geometry lies outside the tables.
std::vector<ocean::ObservationRecord> mixed_observations(const ocean::Tables& tables);
}  // namespace batch_cases

namespace {

using namespace ocean;
using batch::extra_columns;
using testing_support::file_exists;
using testing_support::install_tables;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr char kBatch[] = OCEAN_RETRIEVAL_BATCH_EXE;
// Compared byte for byte with the output: the names take 76 characters and four blanks fill the
// line up to 80.
constexpr char kHeader[] = "TH0,TH,PHI,SCAT,T470,T550,T660,T870,T1240,T1640,T2140,ISML,IBIG,SMW,ERR,Q,QC    ";

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> v;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) v.push_back(s.substr(b, e - b));
  // A last line without LF still counts, while a text that ends in LF gives no empty line after
  // it: a file of two ended lines gives 2.
  if (b < s.size()) v.push_back(s.substr(b));
  return v;
}

std::vector<std::string> split_fields(const std::string& s) {
  std::vector<std::string> v;
  size_t b = 0;
  for (size_t e; (e = s.find(',', b)) != std::string::npos; b = e + 1) v.push_back(s.substr(b, e - b));
  // Pushed even when empty, so a trailing comma gives an empty last field and an empty text one
  // field; a column count therefore keeps its meaning when a value is empty.
  v.push_back(s.substr(b));
  return v;
}

// Names in dir other than the table files and the ones listed.
std::vector<std::string> strays(const std::string& dir, const std::vector<std::string>& expected) {
  // Finds what a run left behind, such as a temporary file. Table files are known by .dat.v in
  // their name, since some tests put them into the working directory.
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(".dat.v") != std::string::npos) continue;
    if (std::find(expected.begin(), expected.end(), n) == expected.end()) v.push_back(n);
  }
  return v;
}

// Holds a table directory that batch runs can name with --tables, and one loaded copy of the
// tables for building observations and for retrieving in the test itself. The single program gets
// a directory of its own for each run.
class BatchProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables_dir_ = new ScratchDir;
    install_tables(tables_dir_->path());
    // Taken out of its owner to live in a static raw pointer, so teardown has to hand it to
    // TablesDeleter.
    tables_ = allocate_tables().release();
    const LoadStatus s = read_look(*tables_, tables_dir_->path());
    ASSERT_TRUE(s.ok) << s.message;
  }
  static void TearDownTestSuite() {
    TablesDeleter{}(tables_);
    delete tables_dir_;
  }

  // The single program on one observation line: its result line and whether
  // it printed its console line.
  struct Single {
    std::string line;
    bool console = false;
  };
  // Uses its own directory, since the single program reads and writes fixed file names; this is
  // also what lets several calls run at the same time.
  static Single run_single(const std::string& observation_line) {
    ScratchDir d;
    install_tables(d.path());
    write_file(d.file("ocean_input.csv"), "sza saz vza vaz u v r1 r2 r3 r4 r5 r6 r7\n" + observation_line + "\n");
    const RunResult r = run_program(OCEAN_RETRIEVAL_EXE, {}, d.path());
    EXPECT_EQ(r.status, 0) << observation_line << ": " << r.err;
    const std::vector<std::string> lines = split_lines(read_file(d.file("ocean_retrieval.csv")));
    Single s;
    // The line stays empty unless the file holds exactly a header and one result; callers notice
    // by comparing its length or its text.
    if (lines.size() == 2) s.line = lines[1];
    s.console = !r.out.empty();
    return s;
  }

  static std::string tables() { return tables_dir_->path(); }

  static ScratchDir* tables_dir_;
  static Tables* tables_;
};
ScratchDir* BatchProgram::tables_dir_ = nullptr;
Tables* BatchProgram::tables_ = nullptr;

// Retrieved observations, rejected ones after them, and the number forms of
// the observation reader written out in different ways.
std::vector<std::string> observation_lines(const Tables& t) {
  std::vector<std::string> v;
  const std::vector<ObservationRecord> mixed = batch_cases::mixed_observations(t);
  for (const ObservationRecord& o : mixed) v.push_back(testing_support::observation_line(o));
  // A copy, not a reference: the push_back calls below may move the elements of v.
  const std::string retrieved = v[0];
  // The same observation spelt otherwise: semicolons and tabs, exponents,
  // a CR before the line end.
  std::string semis = retrieved;
  std::replace(semis.begin(), semis.end(), ',', ';');
  v.push_back(semis);
  {
    // 36, 300, 24, 0, 6, 0 and the seven reflectances.
    std::vector<std::string> f;
    // Cuts at comma and blank: in '36, 300' the comma is at 2, so the next field starts at 4. When
    // no separator is left, e is npos, the rest is taken, and b becomes npos and ends the loop.
    for (size_t b = 0, e; b != std::string::npos; b = e == std::string::npos ? e : e + 2) {
      e = retrieved.find(", ", b);
      f.push_back(retrieved.substr(b, e == std::string::npos ? e : e - b));
    }
    EXPECT_EQ(f.size(), 13u);
    // The first six values in other spellings: 36.0E0 is 36, 3D2 is 300 and +2.4e1 is 24; blanks
    // and tabs separate them.
    std::string l = "36.0E0\t3D2\t+2.4e1  0.0 6 -0 ";
    // A field that already has an exponent must not get a second one, so d0 goes to the others,
    // where it multiplies by 1.
    for (size_t k = 6; k < f.size(); ++k) l += "  " + f[k] + (f[k].find('e') == std::string::npos ? "d0" : "");
    v.push_back(l + "\r");
  }
  // Empty values and a slash: items left at 0.
  v.push_back(",300,24,,6,0,0.2,0.18,0.15,0.12,0.1,0.09,0.08");
  // The slash ends the list after nine values, which leaves four reflectances at 0; the two 99
  // behind it are not read.
  v.push_back("36 300 24 0 6 0 0.2 0.18 0.15 / 99 99");
  v.push_back("36 300 24 0 6 0 0.2 0.18 0.15 0.12 0.1 0.09 0.08 and whatever follows");
  // The mixed cases again in the reverse order, so that every kind of
  // rejection also follows another kind of retrieval.
  for (size_t i = mixed.size(); i-- > 0;) v.push_back(testing_support::observation_line(mixed[i]));
  return v;
}

TEST_F(BatchProgram, EveryLineIsTheLineOfOneSingleRun) {
  const std::vector<std::string> lines = observation_lines(*tables_);
  // One single run per distinct line, four at a time.
  std::map<std::string, Single> single;
  {
    // emplace reports a new key just once, so a repeated line costs one program run; its empty
    // Single is filled in below.
    std::vector<std::string> distinct;
    for (const std::string& l : lines)
      if (single.emplace(l, Single{}).second) distinct.push_back(l);
    for (size_t i = 0; i < distinct.size(); i += 4) {
      std::vector<std::future<Single>> runs;
      for (size_t k = i; k < std::min(distinct.size(), i + 4); ++k)
        runs.push_back(std::async(std::launch::async, run_single, distinct[k]));
      for (size_t k = i; k < std::min(distinct.size(), i + 4); ++k) single[distinct[k]] = runs[k - i].get();
    }
  }
  std::string input = "header line, skipped 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
  std::string expected = std::string(kHeader) + "\n";
  int64_t retrieved = 0, console = 0;
  std::map<int, int> codes;
  // The list eight times over, each time rotated: several slots of work for
  // the threads, each kind of observation after many others.
  std::vector<std::string> batch_lines;
  for (size_t rep = 0; rep < 8; ++rep)
    for (size_t i = 0; i < lines.size(); ++i) batch_lines.push_back(lines[(i + 5 * rep) % lines.size()]);
  for (size_t i = 0; i < batch_lines.size(); ++i) {
    // Adds two lines, an empty one and one of blank, tab and CR; neither may show in the output or
    // in the counts.
    if (i % 5 == 2) input += "\n \t\r\n";  // blank lines are passed over
    input += batch_lines[i] + "\n";
    const Single& s = single[batch_lines[i]];
    // The offsets used below need the full width, and an empty line from a failed single run stops
    // here.
    ASSERT_EQ(s.line.size(), 115u) << batch_lines[i];
    expected += s.line + "\n";
    retrieved += s.line[88] != '0';  // ISML
    console += s.console;
    // The error code takes the three characters from 108 on; stoi passes over blanks in front of
    // it.
    ++codes[std::stoi(s.line.substr(108, 3))];
  }
  EXPECT_GE(codes.size(), 10u);
  std::string summary = std::to_string(batch_lines.size()) + " observations, " + std::to_string(retrieved) +
                        " retrieved, " + std::to_string(console) + " with the weak-signal notice; codes";
  // A map runs in ascending order of its keys, so the codes are expected sorted, as in '0: 12, 3:
  // 5'.
  for (auto it = codes.begin(); it != codes.end(); ++it)
    summary += (it == codes.begin() ? " " : ", ") + std::to_string(it->first) + ": " + std::to_string(it->second);
  EXPECT_GE(console, 1);

  ScratchDir d;
  write_file(d.file("in.txt"), input);
  write_file(d.file("out.csv"), "an earlier result\n");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const RunResult r = run_program(kBatch, {"--tables", tables(), "--threads", threads, "in.txt", "out.csv"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ocean_retrieval_batch: " + summary + "\n");
    EXPECT_EQ(read_file(d.file("out.csv")), expected);
    EXPECT_EQ(strays(d.path(), {"in.txt", "out.csv"}), std::vector<std::string>{});
  }
  // A new file gets the permissions of any new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(d.file("out.csv").c_str(), &st), 0);
  // With a mask of 022 this is 0644. umask gives the old mask only while setting a new one, which
  // is why it was set to 0 and put back at once.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

  // Tables from the working directory by default; standard input and output.
  install_tables(d.path());
  // With - as OUTPUT the results have standard output to themselves; the summary goes to standard
  // error.
  const RunResult piped = run_program(kBatch, {"-", "-"}, d.path(), input);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, expected);
  EXPECT_EQ(piped.err, "ocean_retrieval_batch: " + summary + "\n");
  const RunResult from_stdin = run_program(kBatch, {"--threads=2", "-", "out2.csv"}, d.path(), input);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(read_file(d.file("out2.csv")), expected);
  const RunResult to_stdout = run_program(kBatch, {"--tables=" + tables(), "in.txt", "-"}, d.path());
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, expected);

  // A header alone: the header line alone.
  write_file(d.file("none.txt"), "only a header, no line end");
  const RunResult none = run_program(kBatch, {"--tables", tables(), "none.txt", "-"}, d.path());
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, std::string(kHeader) + "\n");
  EXPECT_EQ(none.err,
            "ocean_retrieval_batch: 0 observations, 0 retrieved, 0 with the weak-signal notice; codes none\n");
}

TEST_F(BatchProgram, AllQuantitiesAreTheReportedValuesOfTheSolutionTable) {
  const std::vector<ObservationRecord> mixed = batch_cases::mixed_observations(*tables_);
  const ObservationRecord& retrieved = mixed[0];
  const ObservationRecord& rejected = mixed[4];  // geometry outside the tables
  auto ctx = std::make_unique<RunContext>();
  retrieve(*tables_, retrieved, *ctx);
  ASSERT_NE(ctx->ave_array(row::small_mode, 2), 0.0f);  // retrieved

  ScratchDir d;
  write_file(d.file("in.txt"), "h\n" + testing_support::observation_line(retrieved) + "\n" +
                                   testing_support::observation_line(rejected) + "\n");
  const RunResult r = run_program(kBatch, {"--tables", tables(), "--all-quantities", "in.txt", "out.csv"}, d.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = split_lines(read_file(d.file("out.csv")));
  ASSERT_EQ(lines.size(), 3u);

  const std::vector<std::string> names = split_fields(lines[0]);
  const std::vector<std::string> standard = split_fields("TH0,TH,PHI,SCAT,T470,T550,T660,T870,T1240,T1640,T2140,ISML,IBIG,SMW,ERR,Q,QC");
  ASSERT_EQ(names.size(), 17 + extra_columns().size());
  EXPECT_TRUE(std::equal(standard.begin(), standard.end(), names.begin()));

  const Single single = run_single(testing_support::observation_line(retrieved));
  // The 115 characters of the standard line and a comma make 116, where the extra columns start.
  EXPECT_EQ(lines[1].substr(0, 116), single.line + ",");
  const std::vector<std::string> values = split_fields(lines[1].substr(116));
  ASSERT_EQ(values.size(), extra_columns().size());
  std::map<std::string, float> by_name;
  for (size_t k = 0; k < values.size(); ++k) {
    const QuantityInfo& c = extra_columns()[k];
    EXPECT_EQ(names[17 + k], c.name);
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(values[k].data(), values[k].data() + values[k].size(), v);
    // The number must use up the whole field; characters left behind it would pass a check of ec
    // alone.
    ASSERT_TRUE(ec == std::errc() && end == values[k].data() + values[k].size()) << c.name << " " << values[k];
    // Equal bits ask that the printed text be precise enough to give back the very float it came
    // from.
    EXPECT_EQ(std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(ctx->ave_array(c.row, 2)))
        << c.name << " " << values[k];
    by_name[std::string(c.name)] = v;
  }
  // A few rows whose value is known without the solution table (the mean of
  // equal values, summed in single precision, may be off in its last bits).
  EXPECT_FLOAT_EQ(by_name["REF_470"], retrieved.ref_meas[0]);
  EXPECT_FLOAT_EQ(by_name["REF_2140"], retrieved.ref_meas[6]);
  EXPECT_EQ(by_name["CLOUD_FRAC"], 0.0f);
  EXPECT_EQ(by_name["REF_SDEV_870"], 0.0f);
  EXPECT_GT(by_name["TAU_SMALL_550"] + by_name["TAU_BIG_550"], 0.0f);

  // Nothing retrieved: zero in every extra column.
  EXPECT_EQ(lines[2].substr(0, 116), run_single(testing_support::observation_line(rejected)).line + ",");
  // Compared as text, so 0.0 or -0 would fail.
  for (const std::string& v : split_fields(lines[2].substr(116))) EXPECT_EQ(v, "0");
}

TEST_F(BatchProgram, BadInputNamesTheLineAndLeavesTheOutputAsItWas) {
  const std::string good = testing_support::observation_line(batch_cases::mixed_observations(*tables_)[0]);
  // Cheap lines (rejected by the geometry) to fill more than one block of
  // output before the bad line comes.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += "86 0 20 0 3 4 0.1 0.09 0.08 0.05 0.03 0.02 0.01\n";
  struct Case {
    std::string input;
    std::string message;  // after "ocean_retrieval_batch: "
  };
  // Line numbers count the header and blank lines: in the first case the empty line is 3 and the
  // short one 4, and in the third one header and 70000 lines put the bad one at 70002. The second
  // case has two bad lines, and the earlier must be named whatever the number of threads.
  const Case cases[] = {
      {"h\n" + good + "\n\n1 2 3 4 5 6 7 8 9 10 11 12\n" + good + "\n",
       "in.txt: line 4: fewer than 13 numbers in '1 2 3 4 5 6 7 8 9 10 11 12'"},
      {"h\n" + good + "\n1 2 3 4 5 6 abc 8 9 10 11 12 13\n1 2\n", "in.txt: line 3: 'abc' is not a number"},
      {"h\n" + many + "1,2,3,4,5,6,7,8,9,10,11,12,0.1x\n", "in.txt: line 70002: '0.1x' is not a number"},
      {"", "in.txt: the file is empty"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    write_file(d.file("in.txt"), c.input);
    write_file(d.file("out.csv"), "an earlier result\n");
    for (const char* threads : {"1", "3"}) {
      const RunResult r =
          run_program(kBatch, {"--tables", tables(), "--threads", threads, "in.txt", "out.csv"}, d.path());
      EXPECT_EQ(r.status, 2) << c.message;
      EXPECT_EQ(r.err, "ocean_retrieval_batch: " + c.message + "\n");
      EXPECT_EQ(r.out, "");
      // In the third case the bad line comes after much good output, yet OUTPUT must still hold
      // its old contents, which rules out writing to it directly.
      EXPECT_EQ(read_file(d.file("out.csv")), "an earlier result\n") << c.message;
      EXPECT_EQ(strays(d.path(), {"in.txt", "out.csv"}), std::vector<std::string>{}) << c.message;
    }
    // No OUTPUT before: none after.
    const RunResult r = run_program(kBatch, {"--tables", tables(), "in.txt", "new.csv"}, d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(d.file("new.csv"))) << c.message;
  }

  // Files that cannot be opened or created.
  ScratchDir d;
  write_file(d.file("in.txt"), "h\n" + good + "\n");
  const std::pair<std::vector<std::string>, std::string> unopenable[] = {
      {{"missing.txt", "out.csv"}, "ocean_retrieval_batch: missing.txt: cannot open: No such file or directory\n"},
      {{"in.txt", "no/such/dir/out.csv"},
       "ocean_retrieval_batch: no/such/dir/out.csv: cannot create a temporary file beside it: No such file or "
       "directory\n"},
      {{"in.txt", "."}, "ocean_retrieval_batch: .: is a directory\n"},
  };
  // The message repeats the name as it was given, and a failed run must not leave OUTPUT or a
  // temporary file.
  for (const auto& [files, message] : unopenable) {
    std::vector<std::string> args = {"--tables", tables()};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult r = run_program(kBatch, args, d.path());
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(strays(d.path(), {"in.txt"}), std::vector<std::string>{}) << message;
  }
}

TEST_F(BatchProgram, TableFailuresAreThoseOfTheSingleProgram) {
  const std::string input = "h\n" + testing_support::observation_line(batch_cases::mixed_observations(*tables_)[0]) + "\n";
  const std::string small2 = read_file(tables_dir_->file("small_v2c1.dat.v6"));
  const std::string big4 = read_file(tables_dir_->file("big_v4c1.dat.v8"));
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> spoil;
  };
  const Case cases[] = {
      {"missing file", [](const ScratchDir& d) { fs::remove(d.file("big_v3c1.dat.v8")); }},
      {"short file", [&](const ScratchDir& d) { write_file(d.file("small_v2c1.dat.v6"), small2.substr(0, 100000)); }},
      {"bad value", [&](const ScratchDir& d) {
         // A reflectance row half way through the file: "   0      0.010 ...".
         std::string s = big4;
         const size_t row = s.find("\n   0   ", s.size() / 2);
         // One before the point is the digit in front of it: 0.010 becomes x.010, and the length
         // of the line does not change.
         const size_t value = s.find('.', row) - 1;
         s[value] = 'x';
         write_file(d.file("big_v4c1.dat.v8"), s);
       }},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    install_tables(d.path());
    c.spoil(d);
    write_file(d.file("ocean_input.csv"), input);
    const RunResult single = run_program(OCEAN_RETRIEVAL_EXE, {}, d.path());
    ASSERT_EQ(single.status, 2) << c.what;
    // This prefix is 17 characters long; the substr(17) below takes it off to compare the rest
    // with the batch program's message.
    ASSERT_EQ(single.err.rfind("ocean_retrieval: ", 0), 0u) << single.err;
    write_file(d.file("out.csv"), "an earlier result\n");
    // The default directory and an explicit . must both give the single program's text, so naming
    // the working directory may not alter the message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ocean_input.csv", "out.csv"},
          std::vector<std::string>{"--tables", ".", "ocean_input.csv", "out.csv"}}) {
      const RunResult r = run_program(kBatch, args, d.path());
      EXPECT_EQ(r.status, 2) << c.what;
      EXPECT_EQ(r.err, "ocean_retrieval_batch: " + single.err.substr(17)) << c.what;
      EXPECT_EQ(read_file(d.file("out.csv")), "an earlier result\n") << c.what;
    }
  }
}

TEST(BatchOptions, BadOptionsGiveUsageAndStatus2) {
  ScratchDir d;
  write_file(d.file("in.txt"), "h\n");
  // Covers too few and too many names, thread counts that are not positive integers, options
  // without a value or with an empty one, and unknown options.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"in.txt"},
      {"in.txt", "out.csv", "third"},
      {"--threads", "0", "in.txt", "out.csv"},
      {"--threads", "x", "in.txt", "out.csv"},
      {"--threads=2.5", "in.txt", "out.csv"},
      {"--threads", "-3", "in.txt", "out.csv"},
      {"in.txt", "out.csv", "--threads"},
      {"--tables", "", "in.txt", "out.csv"},
      {"--all", "in.txt", "out.csv"},
      {"-x", "in.txt", "out.csv"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args) shown += " '" + a + "'";
    const RunResult r = run_program(kBatch, args, d.path());
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err.rfind("ocean_retrieval_batch: ", 0), 0u) << shown << ": " << r.err;
    // The leading LF asks that the usage start on a line of its own, after the line that says what
    // was wrong.
    EXPECT_NE(r.err.find("\nusage: ocean_retrieval_batch [--tables DIR] [--threads N] [--all-quantities] INPUT OUTPUT\n"),
              std::string::npos)
        << shown << ": " << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(strays(d.path(), {"in.txt"}), std::vector<std::string>{}) << shown;
  }
  // Help that was asked for is no error: status 0, on standard output, with nothing on standard
  // error.
  const RunResult help = run_program(kBatch, {"--help"}, d.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: ocean_retrieval_batch ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
