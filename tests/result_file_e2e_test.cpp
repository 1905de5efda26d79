// The result file: the module on its own, then the program run as a user runs
// it, for the input and output failures and for what an earlier file becomes.
//
// The tests run as root, whom permission bits do not stop, so a result file
// that cannot be created is made here by other means: a directory of that
// name, or a symbolic link of that name into a missing directory.
#include "driver/result_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/scratch.h"

namespace {

using ocean::ResultFile;
using testing_support::file_exists;
using testing_support::install_tables;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace fs = std::filesystem;

constexpr char kHeader[] = "TH0,TH,PHI,SCAT,T470,T550,T660,T870,T1240,T1640,T2140,ISML,IBIG,SMW,ERR,Q,QC    ";

// Solar zenith 86 (beyond the tables), view zenith 20, azimuths 79.5 and 0:
// relative azimuth |(79.5 - 0) - 180| = 100.5. The geometry test rejects it.
constexpr char kRejectedInput[] =
    "TH0,AZ0,TH,AZ,U,V,R1,R2,R3,R4,R5,R6,R7\n"
    "86.0, 79.5, 20.0, 0.0, 3.0, 4.0, 0.1, 0.09, 0.08, 0.05, 0.03, 0.02, 0.01\n";
constexpr char kRejectedLine[] =
    "  86.00,  20.00, 100.50,  97.34, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000,0,0,"
    " 0.0000, 0.0000, -6,  0";

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// One diagnostic line on standard error naming `name`, nothing on standard output.
void expect_file_error(const RunResult& r, const std::string& name, const std::string& what) {
  EXPECT_EQ(r.status, 2) << what;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(count_lines(r.err), 1) << what << ": " << r.err;
  EXPECT_NE(r.err.find(name), std::string::npos) << what << ": " << r.err;
}

TEST(ResultFileModule, OpensWithoutEmptyingAndCutsAfterTheContent) {
  ScratchDir dir;
  const std::string path = dir.file("out.csv");
  std::string message;
  {
    // Created when missing; nothing written until the end.
    ResultFile f;
    ASSERT_TRUE(f.open(path, message)) << message;
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(read_file(path), "");
  }
  write_file(path, std::string(10000, 'o'));
  ResultFile f;
  ASSERT_TRUE(f.open(path, message)) << message;
  EXPECT_EQ(read_file(path).size(), 10000u);  // not emptied by opening
  ASSERT_TRUE(f.write_and_close("new\ncontent\n", message)) << message;
  EXPECT_EQ(read_file(path), "new\ncontent\n");
  EXPECT_FALSE(f.write_and_close("again", message));  // closed
}

TEST(ResultFileModule, FailuresNameTheFileAndTheCause) {
  ScratchDir dir;
  std::string message;
  {
    fs::create_directory(dir.file("a_directory"));
    ResultFile f;
    EXPECT_FALSE(f.open(dir.file("a_directory"), message));
    EXPECT_NE(message.find(dir.file("a_directory") + ": "), std::string::npos) << message;
    EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
  }
  {
    fs::create_symlink(dir.file("missing/out.csv"), dir.file("dangling"));
    ResultFile f;
    EXPECT_FALSE(f.open(dir.file("dangling"), message));
    EXPECT_NE(message.find("No such file"), std::string::npos) << message;
  }
  {
    // A device that accepts the open and fails the write.
    fs::create_symlink("/dev/full", dir.file("full"));
    ResultFile f;
    ASSERT_TRUE(f.open(dir.file("full"), message)) << message;
    EXPECT_FALSE(f.write_and_close("line\n", message));
    EXPECT_NE(message.find(dir.file("full") + ": "), std::string::npos) << message;
    EXPECT_NE(message.find("No space left"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

// The program in a directory with the tables; files[name] written before the
// run ("" content for an empty file).
class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override { install_tables(dir.path()); }
  RunResult run() { return run_program(OCEAN_RETRIEVAL_EXE, {}, dir.path()); }
  std::string result_path() const { return dir.file("ocean_retrieval.csv"); }
  ScratchDir dir;
};

// A bad observation file stops the run: status 2, one line naming the file,
// and the result file as it was (empty when this run created it).
TEST_F(ProgramRun, BadObservationFileLeavesTheResultFileAlone) {
  const struct {
    const char* name;
    const char* input;  // nullptr: no ocean_input.csv
    const char* expected;
  } cases[] = {
      {"missing", nullptr, "No such file"},
      {"empty", "", "empty"},
      {"truncated", "h\n86.0, 79.5, 20.0, 0.0, 3.0, 4.0, 0.1, 0.09, 0.08, 0.05, 0.03, 0.02\n",
       "ends before the 13th number"},
      {"bad token", "h\n86.0, 79.5, 20.0, 0.0\n3.0, 4.0, 0.1, O.09, 0.08, 0.05, 0.03, 0.02, 0.01\n", "line 3: 'O.09'"},
  };
  const std::string old_content = "an earlier result\nkept as it was\n";
  for (const auto& c : cases) {
    for (bool existing : {false, true}) {
      const std::string what = std::string(c.name) + (existing ? ", existing result file" : ", no result file");
      std::error_code ec;
      fs::remove(dir.file("ocean_input.csv"), ec);
      fs::remove(result_path(), ec);
      if (c.input) write_file(dir.file("ocean_input.csv"), c.input);
      if (existing) write_file(result_path(), old_content);
      const RunResult r = run();
      expect_file_error(r, "ocean_input.csv", what);
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << what << ": " << r.err;
      ASSERT_TRUE(file_exists(result_path())) << what;
      EXPECT_EQ(read_file(result_path()), existing ? old_content : "") << what;
    }
  }
}

// Whatever ocean_retrieval.csv held before, a completed run leaves exactly the
// header and the result line: 80 + 1 + 115 + 1 bytes.
TEST_F(ProgramRun, CompletedRunReplacesAnyEarlierContent) {
  write_file(dir.file("ocean_input.csv"), kRejectedInput);
  const std::string expected = std::string(kHeader) + "\n" + kRejectedLine + "\n";
  ASSERT_EQ(expected.size(), 197u);
  const struct {
    const char* name;
    std::string before;  // "-" for no file
  } cases[] = {
      {"no file", "-"},
      {"empty file", ""},
      {"shorter file", "x\n"},
      {"longer file", std::string(100000, 'y') + "\n"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(result_path(), ec);
    if (c.before != "-") write_file(result_path(), c.before);
    const RunResult r = run();
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(read_file(result_path()), expected) << c.name;
  }
}

// A result file that is the input file under another name is refused at the
// start, before anything is written: the input stays as it was. A link to
// another file is still written through.
TEST_F(ProgramRun, ResultFileThatIsTheInputIsRefused) {
  const std::string input = dir.file("ocean_input.csv");
  const std::string expected = std::string(kHeader) + "\n" + kRejectedLine + "\n";
  enum Link { symbolic, hard };
  const struct {
    const char* name;
    Link link;
    const char* from;    // the name made a link
    std::string target;  // what it leads to
    bool refused;
  } cases[] = {
      {"symbolic link to the input", symbolic, "ocean_retrieval.csv", "ocean_input.csv", true},
      {"symbolic link through ./", symbolic, "ocean_retrieval.csv", "./ocean_input.csv", true},
      {"symbolic link by absolute path", symbolic, "ocean_retrieval.csv", input, true},
      {"symbolic link to a link to the input", symbolic, "ocean_retrieval.csv", "via.csv", true},
      {"hard link to the input", hard, "ocean_retrieval.csv", "ocean_input.csv", true},
      {"input a symbolic link to the result file", symbolic, "ocean_input.csv", "ocean_retrieval.csv", true},
      {"symbolic link to a copy of the input", symbolic, "ocean_retrieval.csv", "copy.csv", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    for (const char* name : {"ocean_input.csv", "ocean_retrieval.csv", "via.csv", "copy.csv"})
      fs::remove(dir.file(name), ec);
    // The real file is the one not made a link.
    const std::string real = dir.file(std::string(c.from) == "ocean_input.csv" ? "ocean_retrieval.csv" : "ocean_input.csv");
    write_file(real, kRejectedInput);
    write_file(dir.file("copy.csv"), kRejectedInput);
    fs::create_symlink("ocean_input.csv", dir.file("via.csv"));
    if (c.link == hard) {
      fs::create_hard_link(dir.file(c.target), dir.file(c.from));
    } else {
      fs::create_symlink(c.target, dir.file(c.from));
    }
    const RunResult r = run();
    if (c.refused) {
      expect_file_error(r, "ocean_retrieval.csv", c.name);
      EXPECT_NE(r.err.find("is the input file"), std::string::npos) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(read_file(dir.file("copy.csv")), expected) << c.name;
    }
    EXPECT_EQ(read_file(real), kRejectedInput) << c.name;
  }
}

TEST_F(ProgramRun, WriteFailureAtTheEndIsAnError) {
  write_file(dir.file("ocean_input.csv"), kRejectedInput);
  fs::create_symlink("/dev/full", result_path());
  const RunResult r = run();
  expect_file_error(r, "ocean_retrieval.csv", "/dev/full");
  EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
}

// A result file that cannot be created stops the run before the tables are
// read: the only diagnostic is about the result file, even with no tables.
TEST(ProgramStart, ResultFileThatCannotBeCreatedStopsAtOnce) {
  for (bool as_directory : {true, false}) {
    ScratchDir dir;
    const std::string path = dir.file("ocean_retrieval.csv");
    if (as_directory) {
      fs::create_directory(path);
    } else {
      fs::create_symlink(dir.file("missing/ocean_retrieval.csv"), path);
    }
    write_file(dir.file("ocean_input.csv"), kRejectedInput);
    const RunResult r = run_program(OCEAN_RETRIEVAL_EXE, {}, dir.path());
    const char* what = as_directory ? "a directory" : "a dangling link";
    expect_file_error(r, "ocean_retrieval.csv", what);
    EXPECT_EQ(r.err.find(".dat.v"), std::string::npos) << what << ": " << r.err;
  }
}

}  // namespace
