// Scratch directories and program runs for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;         // exit status, or -1 when the program did not exit normally
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed after the time allowed
  std::string out;         // standard output
  std::string err;         // standard error
};

// A program started in the background with args in working directory cwd,
// standard input from stdin_text.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdin_text = "");
  // A program still running is killed (SIGKILL) and waited for.
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  int pid() const { return pid_; }
  // Waits for its end (killing it after timeout_seconds, then status -1 and
  // timed_out) and collects its exit status and output.
  RunResult wait(double timeout_seconds = 300);

 private:
  ScratchDir io_;
  int pid_ = -1;
};

// Runs program with args in working directory cwd, standard input from
// stdin_text, and collects its exit status and output. A program still
// running after timeout_seconds is killed (status -1, timed_out).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& stdin_text = "", double timeout_seconds = 300);

std::string read_file(const std::string& path);
// Replaces path (an existing regular file is unlinked first, never written
// through) with content.
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// A table set for seed written once per test process into a shared directory
// (by the table generator library) and hard-linked into dir. Change such a
// file only through write_file, which replaces the link.
void install_tables(const std::string& dir, unsigned seed = 1);

}  // namespace testing_support
