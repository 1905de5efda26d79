// Running a program as a child process, for the end-to-end tests and the
// benchmarks.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct SpawnOptions {
  std::string cwd = ".";
  // Files for the standard streams; empty: the caller's own.
  std::string stdin_path;
  std::string stdout_path;
  std::string stderr_path;
  // Wall-clock seconds after which the child is killed (SIGKILL); 0: none.
  double timeout_seconds = 0;
};

struct SpawnResult {
  int status = -1;         // exit status, or -1 when the program did not exit normally
  bool timed_out = false;  // killed after timeout_seconds
  double seconds = 0;      // wall clock from the start to the end of the wait
  long maxrss_kb = 0;      // peak resident set size of the child
};

// Runs argv[0] (a path, not looked up in PATH) with argv and waits for it.
// Throws std::runtime_error when it cannot be started.
SpawnResult spawn_and_wait(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace testing_support
