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
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed after timeout_seconds
  double seconds = 0;      // wall clock from the start to the end of the wait
  long maxrss_kb = 0;      // peak resident set size of the child
  double cpu_seconds = 0;  // user and system time of the child
};

// Runs argv[0] (a path, not looked up in PATH) with argv and waits for it.
// Throws std::runtime_error when it cannot be started.
SpawnResult spawn_and_wait(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Starts argv[0] as spawn_and_wait does, without waiting; returns its process
// id (options.timeout_seconds is for wait_child to apply).
int spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for a child of spawn_child, killing it (SIGKILL) after timeout
// seconds (0: none); seconds is the time waited.
SpawnResult wait_child(int pid, double timeout_seconds = 0);

}  // namespace testing_support
