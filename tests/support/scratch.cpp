/*
 * Gives tests a directory of their own, a way to run a program and a table set to read.
 * StartedProgram connects the child's streams to files in a private ScratchDir and reads them
 * after the child has ended, so large output cannot fill a pipe and block it. install_tables
 * generates a set once for each seed and links it into the test's directory, so write_file must
 * unlink a file before writing it.
 */
#include "support/scratch.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/spawn.h"

#if __has_include("tablegen.h")
#include "tablegen.h"
#define HAVE_TABLEGEN 1
#endif

namespace testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string templ = (fs::temp_directory_path() / "ocean_test_XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // The calls below report through ec, since an exception must not leave a destructor.
  std::error_code ec;
  // Make everything removable again (tests may take write permission away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator enters a directory only when it is advanced, so the rights added here are in
    // place before it descends.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk covers what lies below path_, not path_ itself, which must be writable for its
  // entries to be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, const std::string& stdin_text) {
  SpawnOptions o;
  o.cwd = cwd;
  o.stdin_path = io_.file("stdin");
  o.stdout_path = io_.file("stdout");
  o.stderr_path = io_.file("stderr");
  // The input file has to exist before the child starts, because it is opened for reading then.
  // Empty text gives an immediate end of input.
  write_file(o.stdin_path, stdin_text);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn_child(argv, o);
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the child, so no zombie stays, and makes sure it has ended before io_ is removed.
    wait_child(pid_);
  }
}

RunResult StartedProgram::wait(double timeout_seconds) {
  RunResult r;
  if (pid_ <= 0) return r;
  const SpawnResult s = wait_child(pid_, timeout_seconds);
  // The id is free for reuse once the child is reaped; clearing it keeps the destructor from
  // killing another process and makes a second wait return the default result.
  pid_ = -1;
  r.status = s.status;
  r.signal = s.signal;
  r.timed_out = s.timed_out;
  r.out = read_file(io_.file("stdout"));
  r.err = read_file(io_.file("stderr"));
  return r;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& stdin_text, double timeout_seconds) {
  // The temporary lives until the whole expression is done, so the output is read before its files
  // are removed.
  return StartedProgram(program, args, cwd, stdin_text).wait(timeout_seconds);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  // A new file every time: table files in scratch directories are hard links
  // to a shared set, which must never be written through.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path))) fs::remove(path, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

void install_tables(const std::string& dir, unsigned seed) {
#ifdef HAVE_TABLEGEN
  static std::mutex mu;
  static std::map<unsigned, std::string> made;  // seed -> directory, removed at exit
  // Declared after made and so destroyed before it, which keeps the map valid while its
  // directories are removed at exit.
  static struct Cleanup {
    std::map<unsigned, std::string>* m;
    ~Cleanup() {
      std::error_code ec;
      for (auto& [s, d] : *m) fs::remove_all(d, ec);
    }
  } cleanup{&made};
  std::string src;
  {
    // Held while the set is generated, so a second thread waits for it instead of making its own.
    std::lock_guard<std::mutex> lock(mu);
    auto it = made.find(seed);
    if (it == made.end()) {
      std::string templ = (fs::temp_directory_path() / "ocean_tables_XXXXXX").string();
      if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
      std::string msg;
      if (!tablegen::write_table_files(templ, seed, tablegen::FormatOptions{}, msg))
        throw std::runtime_error("table generation failed: " + msg);
      // Entered only after success, so a failed generation is tried again on the next call.
      it = made.emplace(seed, templ).first;
    }
    src = it->second;
  }
  for (const auto& e : fs::directory_iterator(src)) {
    std::error_code ec;
    fs::create_hard_link(e.path(), fs::path(dir) / e.path().filename(), ec);
    // Hard links cannot cross file systems, so the file is copied when linking fails.
    if (ec) fs::copy_file(e.path(), fs::path(dir) / e.path().filename(), fs::copy_options::overwrite_existing);
  }
#else
  (void)dir;
  (void)seed;
  throw std::runtime_error("table generator not built");
#endif
}

}  // namespace testing_support
