// Table-file failures of the programs run as a user runs them: a missing
// file, a file that ends early, a bad field and a table file that is not a
// regular file each stop the run before the observation is read, with one
// diagnostic line and exit status 2, and leave the result file as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "support/scratch.h"
#include "tablegen.h"

namespace {

using testing_support::file_exists;
using testing_support::install_tables;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Far beyond what a failing load takes, even under the sanitizers: a run
// still going by then is blocked.
constexpr double kTimeLimit = 60;

// The text without its last line (the text ends with a line feed).
std::string drop_last_line(const std::string& text) {
  const std::size_t end = text.rfind('\n', text.size() - 2);
  return text.substr(0, end + 1);
}

// The first half of the text's bytes: it ends in the middle of a line.
std::string first_half(const std::string& text) { return text.substr(0, text.size() / 2); }

// The text with `field` in columns 1-4 of line n.
std::string with_azimuth_field(const std::string& text, int n, const std::string& field) {
  std::size_t start = 0;
  for (int k = 1; k < n; ++k) start = text.find('\n', start) + 1;
  std::string t = text;
  t.replace(start, field.size(), field);
  return t;
}

TEST(TableFailureEndToEnd, StopsBeforeTheObservationWithOneDiagnostic) {
  const struct {
    const char* name;
    const char* file;  // as the program opens it
    std::function<void(const std::string& path)> damage;
    const char* expected;
  } cases[] = {
      {"missing big-mode file of wind index 3", "./big_v3c1.dat.v8", [](const std::string& p) { fs::remove(p); },
       "does not exist"},
      {"small-mode file one line short", "./small_v2c1.dat.v6",
       [](const std::string& p) { write_file(p, drop_last_line(read_file(p))); }, "ends before line 89593"},
      {"decimal point in an azimuth field", "./big_v1c1.dat.v8",
       [](const std::string& p) { write_file(p, with_azimuth_field(read_file(p), 43, "90.0")); },
       "bad value in line 43, columns 1-4"},
      {"small-mode file cut in the middle of a line", "./small_v3c1.dat.v6",
       [](const std::string& p) { write_file(p, first_half(read_file(p))); }, "ends before line"},
      {"NUL byte inside an azimuth field", "./big_v1c1.dat.v8",
       [](const std::string& p) { write_file(p, with_azimuth_field(read_file(p), 43, std::string(" 1\0" "2", 4))); },
       "bad value in line 43, columns 1-4: \" 1\\x002\" (column 3)"},
      // Opening a FIFO for reading waits for a writer: a run that did so
      // would never end.
      {"FIFO in place of a table file", "./big_v2c1.dat.v8",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
       },
       "table file is a FIFO, not a regular file"},
      {"directory in place of a table file", "./small_v4c1.dat.v6",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "table file is a directory, not a regular file"},
  };
  const std::string earlier = "an earlier result\n";
  for (const auto& c : cases) {
    for (bool existing : {false, true}) {
      const std::string what = std::string(c.name) + (existing ? ", earlier result file" : ", no result file");
      ScratchDir dir;
      install_tables(dir.path());
      write_file(dir.file("ocean_input.csv"), tablegen::observation_text(1));
      if (existing) write_file(dir.file("ocean_retrieval.csv"), earlier);
      c.damage(dir.path() + "/" + std::string(c.file).substr(2));

      const RunResult r = run_program(OCEAN_RETRIEVAL_EXE, {}, dir.path(), "", kTimeLimit);
      EXPECT_FALSE(r.timed_out) << what;
      EXPECT_EQ(r.status, 2) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
      EXPECT_NE(r.err.find(std::string(c.file) + ": "), std::string::npos) << what << ": " << r.err;
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << what << ": " << r.err;
      ASSERT_TRUE(file_exists(dir.file("ocean_retrieval.csv"))) << what;
      EXPECT_EQ(read_file(dir.file("ocean_retrieval.csv")), existing ? earlier : "") << what;

      // The batch program loads the same tables with the same reader.
      if (!existing) continue;
      write_file(dir.file("in.csv"), tablegen::observation_text(1));
      const RunResult b = run_program(OCEAN_RETRIEVAL_BATCH_EXE, {"in.csv", "out.csv"}, dir.path(), "", kTimeLimit);
      EXPECT_FALSE(b.timed_out) << what << " (batch)";
      EXPECT_EQ(b.status, 2) << what << " (batch)";
      EXPECT_EQ(std::count(b.err.begin(), b.err.end(), '\n'), 1) << what << " (batch): " << b.err;
      EXPECT_NE(b.err.find(std::string(c.file) + ": "), std::string::npos) << what << " (batch): " << b.err;
      EXPECT_NE(b.err.find(c.expected), std::string::npos) << what << " (batch): " << b.err;
      EXPECT_FALSE(file_exists(dir.file("out.csv"))) << what << " (batch)";
    }
  }
}

// The tables are loaded before the observation is read: with a table file
// missing and no observation either, the table file is what the run names.
TEST(TableFailureEndToEnd, TablesComeBeforeTheObservation) {
  ScratchDir dir;
  install_tables(dir.path());
  fs::remove(dir.file("big_v3c1.dat.v8"));
  const RunResult r = run_program(OCEAN_RETRIEVAL_EXE, {}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("./big_v3c1.dat.v8: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ocean_input.csv"), std::string::npos) << r.err;
}

}  // namespace
