// Table-file failures of the program run as a user runs it: a missing file,
// a file one line short and a bad azimuth field each stop the run before the
// observation is read, with one diagnostic line and exit status 2, and leave
// the result file as it was.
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

// The text without its last line (the text ends with a line feed).
std::string drop_last_line(const std::string& text) {
  const std::size_t end = text.rfind('\n', text.size() - 2);
  return text.substr(0, end + 1);
}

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

      const RunResult r = run_program(OCEAN_RETRIEVAL_EXE, {}, dir.path());
      EXPECT_EQ(r.status, 2) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
      EXPECT_NE(r.err.find(std::string(c.file) + ": "), std::string::npos) << what << ": " << r.err;
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << what << ": " << r.err;
      ASSERT_TRUE(file_exists(dir.file("ocean_retrieval.csv"))) << what;
      EXPECT_EQ(read_file(dir.file("ocean_retrieval.csv")), existing ? earlier : "") << what;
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
