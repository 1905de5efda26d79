// The file layer and the removal on signals against real paths, descriptors
// and processes; the bounded reading of an observation file.
#include "os/file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ocean_retrieval/ocean_retrieval.h"
#include "os/signals.h"
#include "support/scratch.h"
#include "text/input_splitter.h"

namespace ocean {
namespace {

namespace fs = std::filesystem;

using testing_support::read_file;
using testing_support::ScratchDir;

void write_text(const fs::path& p, const std::string& text) { testing_support::write_file(p.string(), text); }

// Each failing call reports the errno of the real failure.
TEST(File, FailuresReportTheirErrno) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  errno = 0;
  File missing = File::open((dir / "none").string(), O_RDONLY);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(error_text(ENOENT), "No such file or directory");

  File full = File::open("/dev/full", O_WRONLY);
  ASSERT_TRUE(full.is_open());
  EXPECT_FALSE(full.write_all("x"));
  EXPECT_EQ(errno, ENOSPC);

  File directory = File::open(dir.string(), O_RDONLY);
  ASSERT_TRUE(directory.is_open());
  char c;
  EXPECT_LT(directory.read(&c, 1), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(directory.write_all("x"));
  EXPECT_EQ(errno, EBADF);

  struct stat st;
  EXPECT_FALSE(stat_path((dir / "none").string(), st));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(rename_path((dir / "none").string(), (dir / "other").string()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(remove_path((dir / "none").string()));
  EXPECT_EQ(errno, ENOENT);
  std::string target;
  write_text(dir / "plain", "x");
  EXPECT_FALSE(read_link((dir / "plain").string(), target));
  EXPECT_EQ(errno, EINVAL);
}

// Positioned writes start at offset 0 and a cut drops what was beyond; a
// link's name comes back whole however long.
TEST(File, WritesCutsAndLinks) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  const std::string path = (dir / "f").string();
  write_text(path, "0123456789");
  File f = File::open(path, O_WRONLY);
  ASSERT_TRUE(f.write_all("ab", true) && f.truncate(2) && f.sync() && f.close());
  EXPECT_EQ(read_file(path), "ab");

  const std::string long_name(1000, 'n');
  fs::create_symlink(long_name, dir / "link");
  std::string target;
  ASSERT_TRUE(read_link((dir / "link").string(), target));
  EXPECT_EQ(target, long_name);
  const auto names = directory_entries(dir.string());
  EXPECT_EQ(std::count(names.begin(), names.end(), "link"), 1);
  EXPECT_TRUE(directory_entries((dir / "none").string()).empty());
}

TEST(File, ProcessesGoneAndAlive) {
  EXPECT_FALSE(process_gone(process_id()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(process_gone(child));  // reaped: no such process (barring reuse of its id)
}

// A process ended by each signal removes the armed file and ends as that
// signal ends it; a disarmed file stays.
TEST(Signals, TheArmedFileGoesAndTheSignalEndsTheProcess) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool disarm : {false, true}) {
      const std::string path = (dir / ("f" + std::to_string(sig))).string();
      write_text(path, "partial");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        remove_on_ending_signals();
        if (!arm_removal_on_signal(path)) ::_exit(3);
        if (disarm && !disarm_removal_on_signal()) ::_exit(4);
        std::raise(sig);
        ::_exit(5);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << sig;
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(fs::exists(path), disarm) << sig;
    }
  }
  EXPECT_FALSE(arm_removal_on_signal(std::string(5000, 'p')));
  EXPECT_FALSE(disarm_removal_on_signal());
}

// The library's file reader holds line 1 only in passing, stops at a line
// beyond the limit, and says why a directory does not read.
TEST(ReadObservations, ReadsInPiecesWithTheLineLimit) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  const std::string line = "30 0 10 90 3 4 .01 .02 .03 .04 .05 .06 .07\n";
  write_text(dir / "long_header", std::string(3 * kMaxLineBytes, 'h') + "\n" + line + "\n  \r\n" + line);
  const std::vector<Observation> got = read_observations(dir / "long_header");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].solar_zenith, 30.0f);

  write_text(dir / "long_line", "header\n" + line + std::string(kMaxLineBytes + 1, '1') + "\n" + line);
  try {
    read_observations(dir / "long_line");
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(e.kind(), InputError::Kind::too_long);
    EXPECT_EQ(e.line(), 3);
    EXPECT_EQ(e.os_error(), 0);
    EXPECT_EQ(std::string(e.what()),
              (dir / "long_line").string() + ": line 3: longer than 1048576 bytes, the limit of an input line");
  }
  try {
    read_observations(dir);
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(e.kind(), InputError::Kind::read);
    EXPECT_EQ(e.os_error(), EISDIR);
    EXPECT_EQ(std::string(e.what()), dir.string() + ": cannot read: Is a directory");
  }
}

}  // namespace
}  // namespace ocean
