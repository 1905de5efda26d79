// ocean_retrieval_batch: retrieves every observation of INPUT with one load of
// the lookup tables and writes one result line per observation to OUTPUT.
//
//   ocean_retrieval_batch [--tables DIR] [--threads N] [--all-quantities] INPUT OUTPUT
//
// Each result line is the line ocean_retrieval writes for that observation
// alone. "-" reads standard input or writes standard output; how OUTPUT is
// written (temporary file and rename, links, devices) is told in
// batch/output.h. Exit status 0 on success, 2 on a bad option, a table or
// input error, or an output that cannot be written.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "batch/format.h"
#include "batch/lines.h"
#include "batch/options.h"
#include "batch/output.h"
#include "batch/runner.h"
#include "batch/summary.h"
#include "ocean_retrieval/ocean_retrieval.h"
#include "os/cores.h"
#include "os/file.h"
#include "os/signals.h"
#include "text/input_splitter.h"

namespace {

using namespace ocean::batch;
using ocean::InputLine;
using ocean::InputSplitter;
using ocean::kMaxLineBytes;

constexpr const char* kProgram = "ocean_retrieval_batch";
// Observations retrieved per block: bounds the memory held at once.
constexpr size_t kBlockLines = 65536;
// Bytes of input lines queued at most before a block is taken (a block may
// then hold fewer lines): bounds the memory held for long lines.
constexpr size_t kBlockBytes = 64 << 20;
constexpr size_t kReadSize = 1 << 20;

// Removed on every way out but success.
Output output;

bool progress_shown = false;

void clear_progress() {
  if (progress_shown) {
    std::fprintf(stderr, "\r%79s\r", "");
    progress_shown = false;
  }
}

[[noreturn]] void fail(const std::string& message) {
  output.discard();
  clear_progress();
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  std::exit(2);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", kProgram, message.c_str(), kUsage);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  const CommandLine c = parse_command_line(argc, argv);
  if (c.kind == CommandLine::help) {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (c.kind == CommandLine::error) usage_error(c.message);
  return c.options;
}

// Progress on a terminal: shown once a run has lasted a second, redrawn a
// few times a second. The fraction comes from the bytes of the input lines
// done when the input is a regular file of known size.
class Progress {
 public:
  Progress(bool enabled, int64_t input_size) : enabled_(enabled), size_(input_size) {}

  void update(int64_t observations, int64_t bytes) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(observations) / seconds : 0.0;
    char line[128];
    if (size_ > 0) {
      const double f = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(size_));
      const int filled = static_cast<int>(f * 30);
      std::snprintf(line, sizeof line, "\r[%-30.*s] %3d%%  %lld observations, %.0f/s", filled,
                    "##############################", static_cast<int>(f * 100),
                    static_cast<long long>(observations), rate);
    } else {
      std::snprintf(line, sizeof line, "\r%lld observations, %.0f/s", static_cast<long long>(observations), rate);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    progress_shown = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  int64_t size_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

std::shared_ptr<const ocean::Tables> load(const std::string& dir) {
  try {
    return ocean::load_tables(dir);
  } catch (const ocean::TableError& e) {
    fail(e.what());
  }
}

int run(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  const bool to_stdout = opt.output == "-";
  const std::string input_name = opt.input == "-" ? "standard input" : opt.input;
  const std::string output_name = to_stdout ? "standard output" : opt.output;

  ocean::File input_file;  // closed at the end; standard input is left open
  int in_fd = 0;
  if (opt.input != "-") {
    input_file = ocean::File::open(opt.input, O_RDONLY | O_CLOEXEC);
    if (!input_file.is_open()) fail(input_name + ": cannot open: " + ocean::error_text(errno));
    in_fd = input_file.fd();
  }
  struct stat input_stat {};
  int64_t input_size = 0;
  if (ocean::stat_fd(in_fd, input_stat) && S_ISREG(input_stat.st_mode)) input_size = input_stat.st_size;

  if (!to_stdout) ocean::remove_on_ending_signals();
  std::string message;
  if (!output.open(opt.output, output_name, input_stat, input_name, message)) fail(message);

  const std::shared_ptr<const ocean::Tables> tables = load(opt.tables);

  const int threads = opt.threads > 0 ? opt.threads : ocean::available_cores();
  BatchRunner runner(*tables, threads, opt.all_quantities);
  BatchSummary summary;
  // No bar among result lines written to the same terminal.
  Progress progress(ocean::is_terminal(2) && !(to_stdout && ocean::is_terminal(1)), input_size);

  std::string out = batch_header(opt.all_quantities);
  out.push_back('\n');
  if (!output.write(out, message)) fail(message);

  // Blocks of input lines: one is retrieved while the one before waits to
  // be formatted and written, and the next to be read (batch/runner.h).
  InputSplitter splitter;
  std::vector<char> chunk(kReadSize);
  bool eof = false;
  // Reads until a block is queued or the input ends; a diagnostic on failure.
  const auto fill = [&]() -> std::string {
    while (!eof && splitter.overlong_line() == 0 && splitter.available() < kBlockLines &&
           splitter.pending_bytes() < kBlockBytes) {
      const ssize_t n = ocean::read_fd(in_fd, chunk.data(), chunk.size());
      if (n < 0) return input_name + ": cannot read: " + ocean::error_text(errno);
      if (n == 0) {
        eof = true;
        splitter.finish();
        if (!splitter.any_byte()) return input_name + ": the file is empty";
      } else {
        splitter.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
      }
    }
    // The lines before a line too long are retrieved first.
    if (splitter.overlong_line() != 0 && splitter.available() == 0)
      return input_name + ": line " + std::to_string(splitter.overlong_line()) + ": longer than " +
             std::to_string(kMaxLineBytes) + " bytes, the limit of an input line";
    return {};
  };

  std::vector<InputLine> lines;
  LineError error;
  if (const std::string problem = fill(); !problem.empty()) fail(problem);
  splitter.take(kBlockLines, lines);
  out.clear();
  if (!runner.format_and_read(lines, out, summary, error)) fail(describe(error, input_name));
  int64_t bytes_done = 0;
  while (!lines.empty()) {
    const int64_t count = static_cast<int64_t>(lines.size());
    int64_t block_bytes = 0;
    for (const InputLine& l : lines) block_bytes += static_cast<int64_t>(l.text.size()) + 1;
    const int64_t observations_before = summary.observations;
    runner.retrieve([&, count, block_bytes](size_t done) {
      const int64_t d = static_cast<int64_t>(done);
      progress.update(observations_before + d, bytes_done + block_bytes * d / count);
    });
    bytes_done += block_bytes;

    // The lines of the retrieved block are read: the next may replace them.
    const std::string problem = fill();
    if (problem.empty()) splitter.take(kBlockLines, lines);
    else lines.clear();
    out.clear();
    const bool read = runner.format_and_read(lines, out, summary, error);
    if (!output.write(out, message)) fail(message);
    if (!problem.empty()) fail(problem);
    if (!read) fail(describe(error, input_name));
  }
  input_file.close();

  if (!output.finish(message)) fail(message);
  clear_progress();
  std::fprintf(stderr, "%s: %s\n", kProgram, summary_text(summary).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever was being read, retrieved or written: the temporary goes.
    fail("out of memory");
  }
}
