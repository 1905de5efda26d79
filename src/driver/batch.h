// Batch retrieval: many observations against one load of the tables.
//
// The input is a text whose first line is skipped and whose every further
// non-blank line is one observation of 13 numbers, read by the observation
// reader within that line. Each observation is retrieved exactly as a run of
// its own (retrieve() starts every retrieval from a zeroed context), and its
// result line is the line that run writes, optionally followed by the
// reported value of every other quantity of the solution table. Retrievals
// run in parallel over the shared read-only tables, each thread with its own
// context; results come out in input order whatever the thread count.
//
// No I/O here: the input arrives as bytes, the output leaves as text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/threads.h"
#include "driver/context.h"
#include "driver/observation.h"
#include "lut/tables.h"

namespace ocean {

// One observation line of the input.
struct InputLine {
  std::string_view text;  // the line without its LF (a CR before it is a blank)
  int64_t number = 0;     // line number in the input, counted from 1
};

// Cuts the input into observation lines as its bytes arrive: line 1 is
// passed over whole, lines holding nothing but blanks, tabs and CR are passed
// over, every other line is queued with its line number. A last line without
// LF counts once finish() says no more bytes come.
class InputSplitter {
 public:
  // Appends bytes. Views handed out by take() before this call are no longer
  // valid after it.
  void feed(std::string_view bytes);
  // The input has ended.
  void finish();
  // Number of queued observation lines.
  size_t available() const { return ready_.size() - head_; }
  // Moves up to max queued lines into lines (cleared first), in input order.
  void take(size_t max, std::vector<InputLine>& lines);
  // Whether any byte has been fed.
  bool any_byte() const { return any_byte_; }

 private:
  struct Span {
    size_t begin, end;
    int64_t number;
  };
  void scan();
  void end_line(size_t end);

  std::string buf_;
  size_t scanned_ = 0;     // bytes of buf_ searched for LF
  size_t line_begin_ = 0;  // start of the line not yet ended
  int64_t line_number_ = 1;
  bool any_byte_ = false;
  bool finished_ = false;
  std::vector<Span> ready_;
  size_t head_ = 0;  // first queued entry of ready_ not yet taken
};

// Outcome of reading one observation line.
struct LineError {
  enum Kind { none, too_few, bad_token } kind = none;
  int64_t line = 0;    // input line number
  std::string token;   // the bad token; for too_few, the line itself
};

// Reads the 13 numbers of an observation from one line (items left empty,
// or not reached before a slash, are 0). Returns false with error set when
// the line holds fewer than 13 numbers or a token that is not a number.
bool parse_observation_line(const InputLine& line, ObservationRecord& obs, LineError& error);

// The diagnostic for error, naming the input (without a line feed), e.g.
// "obs.txt: line 7: 'x1' is not a number".
std::string describe(const LineError& error, const std::string& input_name);

// A quantity of the solution table written by --all-quantities.
struct ExtraColumn {
  int32_t row;          // row of the solution table (1..77)
  const char* name;     // column name
};

// Every row of the solution table that the 17 standard fields do not already
// show (rows 1, 2 as SCAT, 3..9, 56, 57 and 77 are shown), in row order.
std::span<const ExtraColumn> extra_columns();

// Header line of the output, without its line feed: the 80-character header
// of the result file, or, with all quantities, its 17 names followed by the
// names of extra_columns() (the padding blanks dropped, so that the names
// stay names).
std::string batch_header(bool all_quantities);

// Shortest decimal text that reads back as exactly v (std::to_chars), with
// not-a-number and infinities spelt NaN, Inf and -Inf as in the fixed fields.
void append_exact(float v, std::string& out);

// Appends the result line of a finished retrieval and its line feed: the
// result line of the single program, then with all quantities a comma and
// the reported value of every extra column, separated by commas.
void append_result_line(const RunContext& ctx, bool all_quantities, std::string& out);

// Counts over the observations retrieved so far.
struct BatchSummary {
  int64_t observations = 0;
  int64_t retrieved = 0;        // the solution loop ran (a mode number was reported)
  int64_t console_lines = 0;    // weak-signal retrievals: the single program's console line
  std::map<int32_t, int64_t> codes;  // final code (column Q) -> observations

  void add(const RunContext& ctx);
  void merge(const BatchSummary& other);
};

// One line, without line feed: "12 observations, 7 retrieved, 1 with the
// weak-signal notice; codes -6: 2, 0: 5, ..." (codes in increasing order).
std::string summary_text(const BatchSummary& s);

// Whether the solution loop ran for the retrieval in ctx: the reported small
// mode (row 1, 1..4 when it ran) is non-zero.
bool was_retrieved(const RunContext& ctx);

// Retrieves blocks of observation lines on a fixed number of threads.
class BatchRunner {
 public:
  BatchRunner(const Tables& tables, int threads, bool all_quantities);
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Parses and retrieves lines, appends their result lines to out in input
  // order and adds them to summary. On a line that does not read, returns
  // false with error set to the first such line in input order (out and
  // summary are then incomplete). progress, if set, is called now and then
  // from the calling thread with the number of lines of this block done.
  bool run_block(std::span<const InputLine> lines, std::string& out, BatchSummary& summary, LineError& error,
                 const std::function<void(size_t)>& progress = {});

  int threads() const { return threads_; }

 private:
  struct Slot;
  struct Worker;
  void work(Worker& w, std::span<const InputLine> lines, const std::function<void(size_t)>* progress);

  const Tables& tables_;
  int threads_;
  bool all_quantities_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Slot> slots_;
  std::atomic<size_t> next_slot_{0};
  std::atomic<size_t> done_lines_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace ocean
