// What the programs hold of their input, run as a user runs them under an
// address-space limit: lines far longer than the limit (line 1, blanks
// between numbers, whatever follows the 13th number, endless bytes) either
// give the result of the short input or one diagnostic line, never an
// allocation without bound; and a limit too small for the run itself gives
// one line "out of memory", exit 2, no temporary left.
//
// Not with the address sanitizer, whose runtime cannot start under such a
// limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

#if defined(__SANITIZE_ADDRESS__)
#define OCEAN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OCEAN_TEST_ASAN 1
#endif
#endif

namespace {

using testing_support::file_exists;
using testing_support::install_tables;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace fs = std::filesystem;

// The programs need about 30 MB; the long lines are twice the limit.
constexpr long kLimitKb = 128 * 1024;
constexpr long kLongBytes = 2 * kLimitKb * 1024;

constexpr char kLine[] = "35.5, 30.0, 12.25, 0.0, 3.0, 4.0, 0.1, 0.09, 0.08, 0.05, 0.03, 0.02, 0.01";

void skip_with_sanitizer() {
#ifdef OCEAN_TEST_ASAN
  GTEST_SKIP() << "an address-sanitizer program cannot start under an address-space limit";
#endif
}

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Shell text writing n bytes c.
std::string bytes_of(long n, char c) {
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' '" + std::string(1, c) + "'";
}

// Runs `script` under sh with the limit (kilobytes) on its address space; the
// program is "$0", the line kLine "$1".
RunResult run_limited(const std::string& program, long limit_kb, const std::string& script, const std::string& cwd) {
  return run_program("/bin/sh", {"-c", "ulimit -v " + std::to_string(limit_kb) + "; " + script, program, kLine}, cwd,
                     "", 120);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The lowest limit (in MiB, as kilobytes) under which `script` succeeds,
// searched between 4 MiB and kLimitKb; -1 when it fails at kLimitKb.
long lowest_working_limit(const std::string& program, const std::string& script, const std::string& cwd) {
  long lo = 4, hi = kLimitKb / 1024;  // fails at lo (too small to start), works at hi
  if (run_limited(program, hi * 1024, script, cwd).status != 0) return -1;
  while (hi - lo > 1) {
    const long mid = (lo + hi) / 2;
    (run_limited(program, mid * 1024, script, cwd).status == 0 ? hi : lo) = mid;
  }
  return hi * 1024;
}

class BatchUnderLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_with_sanitizer();
    install_tables(dir.path());
  }
  ScratchDir dir;
};

TEST_F(BatchUnderLimit, LongLinesAreSkippedOrNamedWithinBoundedMemory) {
  // The result of the two short lines alone, without a limit.
  write_file(dir.file("short.csv"), std::string("h\n") + kLine + "\n" + kLine + "\n");
  const RunResult plain =
      run_program(OCEAN_RETRIEVAL_BATCH_EXE, {"--threads", "1", "short.csv", "expected.csv"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string expected = read_file(dir.file("expected.csv"));
  fs::remove(dir.file("short.csv"));

  const struct {
    const char* name;
    std::string input;  // shell commands writing the input
    const char* diagnostic;  // nullptr: the run succeeds
  } cases[] = {
      {"line 1 longer than the limit", bytes_of(kLongBytes, 'x') + "; printf '\\n%s\\n%s\\n' \"$1\" \"$1\"", nullptr},
      {"line 2 too long", "printf 'h\\n'; " + bytes_of(kLongBytes, '7') + "; printf '\\n%s\\n' \"$1\"",
       "standard input: line 2: longer than 1048576 bytes, the limit of an input line"},
      {"endless line 3 of zero bytes", "printf 'h\\n%s\\n' \"$1\"; cat /dev/zero",
       "standard input: line 3: longer than 1048576 bytes, the limit of an input line"},
      {"endless blank line 4", "printf 'h\\n%s\\n\\n' \"$1\"; " + bytes_of(kLongBytes, ' '),
       "standard input: line 4: longer than 1048576 bytes, the limit of an input line"},
  };
  for (const auto& c : cases) {
    write_file(dir.file("out.csv"), "earlier\n");
    const std::vector<std::string> before = names_in(dir.path());
    const RunResult r = run_limited(OCEAN_RETRIEVAL_BATCH_EXE, kLimitKb,
                                    "{ " + c.input + "; } 2>/dev/null | \"$0\" --threads 1 - out.csv", dir.path());
    if (!c.diagnostic) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(read_file(dir.file("out.csv")), expected) << c.name;
    } else {
      EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, std::string("ocean_retrieval_batch: ") + c.diagnostic + "\n") << c.name;
      EXPECT_EQ(read_file(dir.file("out.csv")), "earlier\n") << c.name;
    }
    EXPECT_EQ(names_in(dir.path()), before) << c.name << ": a temporary left";
  }
}

TEST_F(BatchUnderLimit, AllocationFailureIsOneLineAndRemovesTheTemporary) {
  write_file(dir.file("in.csv"), std::string("h\n") + kLine + "\n");
  const std::string script = "\"$0\" --threads 1 in.csv out.csv";
  const long lowest = lowest_working_limit(OCEAN_RETRIEVAL_BATCH_EXE, script, dir.path());
  ASSERT_GT(lowest, 0);
  write_file(dir.file("out.csv"), "earlier\n");
  const std::vector<std::string> before = names_in(dir.path());
  const RunResult r = run_limited(OCEAN_RETRIEVAL_BATCH_EXE, lowest - 1024, script, dir.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ocean_retrieval_batch: out of memory\n");
  EXPECT_EQ(read_file(dir.file("out.csv")), "earlier\n");
  EXPECT_EQ(names_in(dir.path()), before) << "a temporary left";
}

class SingleUnderLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_with_sanitizer();
    install_tables(dir.path());
  }
  std::string result_path() const { return dir.file("ocean_retrieval.csv"); }
  ScratchDir dir;
};

// ocean_input.csv is a pipe fed by a writer in the background.
TEST_F(SingleUnderLimit, LongLinesAreSkippedOrNamedWithinBoundedMemory) {
  write_file(dir.file("ocean_input.csv"), std::string("h\n") + kLine + "\n");
  const RunResult plain = run_program(OCEAN_RETRIEVAL_EXE, {}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string expected = read_file(result_path());
  fs::remove(dir.file("ocean_input.csv"));

  const struct {
    const char* name;
    std::string input;
    const char* diagnostic;  // nullptr: the run succeeds
  } cases[] = {
      {"line 1 longer than the limit", bytes_of(kLongBytes, 'x') + "; printf '\\n%s\\n' \"$1\"", nullptr},
      {"endless bytes after the 13th number", "printf 'h\\n%s ' \"$1\"; cat /dev/zero", nullptr},
      {"blanks between the numbers", "printf 'h\\n35.5'; " + bytes_of(kLongBytes, ' ') + "; printf '%s\\n' \"${1#35.5}\"",
       nullptr},
      {"endless token", "printf 'h\\n35.5 30.0\\n'; cat /dev/zero",
       "ocean_input.csv: line 3: a token longer than 1048576 characters"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(result_path(), ec);
    const RunResult r = run_limited(OCEAN_RETRIEVAL_EXE, kLimitKb,
                                    "mkfifo ocean_input.csv && { { " + c.input +
                                        "; } >ocean_input.csv 2>/dev/null & }; \"$0\"; s=$?; kill $! 2>/dev/null; "
                                        "rm -f ocean_input.csv; exit $s",
                                    dir.path());
    if (!c.diagnostic) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_EQ(read_file(result_path()), expected) << c.name;
    } else {
      EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, std::string("ocean_retrieval: ") + c.diagnostic + "\n") << c.name;
      EXPECT_EQ(count_lines(r.err), 1) << c.name;
      EXPECT_EQ(read_file(result_path()), "") << c.name;
    }
    EXPECT_FALSE(file_exists(dir.file("ocean_input.csv"))) << c.name;
  }
}

TEST_F(SingleUnderLimit, AllocationFailureIsOneLine) {
  write_file(dir.file("ocean_input.csv"), std::string("h\n") + kLine + "\n");
  const long lowest = lowest_working_limit(OCEAN_RETRIEVAL_EXE, "\"$0\"", dir.path());
  ASSERT_GT(lowest, 0);
  write_file(result_path(), "earlier\n");
  const RunResult r = run_limited(OCEAN_RETRIEVAL_EXE, lowest - 1024, "\"$0\"", dir.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ocean_retrieval: out of memory\n");
  EXPECT_EQ(read_file(result_path()), "earlier\n");
}

}  // namespace
