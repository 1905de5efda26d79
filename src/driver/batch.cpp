/*
 * Carries observations from raw input bytes to result lines and counts. The splitter buffers bytes
 * and queues the lines it finds; the runner cuts a batch of those lines into slots, which its
 * threads parse, retrieve and format before the calling thread joins the texts in slot order.
 * Lines are views into the splitter's buffer, so a block must be finished before more bytes are
 * fed. Threads share the tables, the slot list and three atomics, and each writes only the slots
 * it claimed and its own worker.
 */
#include "driver/batch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "driver/result_format.h"
#include "driver/retrieval.h"
#include "inversion/solutions.h"

namespace ocean {

// ---------------------------------------------------------------------------
// Input lines

namespace {

bool blank_line(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

}  // namespace

// end is the offset of the LF, or the buffer's end for a last line without one. The number
// advances for passed-over lines too, so that errors name the line as counted in the input.
void InputSplitter::end_line(size_t end) {
  const std::string_view text(buf_.data() + line_begin_, end - line_begin_);
  if (line_number_ > 1 && !blank_line(text)) ready_.push_back(Span{line_begin_, end, line_number_});
  ++line_number_;
}

void InputSplitter::scan() {
  while (scanned_ < buf_.size()) {
    const void* p = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_);
    if (!p) {
      // Marks the unfinished line as searched, so the next feed() looks only at new bytes however
      // many pieces the line comes in.
      scanned_ = buf_.size();
      break;
    }
    const size_t eol = static_cast<size_t>(static_cast<const char*>(p) - buf_.data());
    end_line(eol);
    line_begin_ = eol + 1;
    scanned_ = eol + 1;
  }
}

void InputSplitter::feed(std::string_view bytes) {
  if (bytes.empty() || finished_) return;
  any_byte_ = true;
  // Drop what has been taken: everything before the first queued line (or
  // before the unfinished line when nothing is queued).
  const size_t keep = head_ < ready_.size() ? ready_[head_].begin : line_begin_;
  if (keep > 0) {
    buf_.erase(0, keep);
    // Taken entries must go before the loop: their offsets can lie below keep and would wrap
    // around. With head_ 2 and ready_[2] at 40 to 52, keep is 40 and that entry becomes 0 to 12.
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    for (Span& s : ready_) {
      s.begin -= keep;
      s.end -= keep;
    }
    scanned_ -= keep;
    line_begin_ -= keep;
  }
  buf_.append(bytes);
  scan();
}

void InputSplitter::finish() {
  if (finished_) return;
  finished_ = true;
  // Text ending in LF leaves line_begin_ at the buffer's end, so no extra line is counted.
  if (line_begin_ < buf_.size()) {
    end_line(buf_.size());
    line_begin_ = buf_.size();
  }
}

// Only head_ moves here; the bytes stay in buf_ for the views until a later feed() drops them. An
// empty queue gives empty lines.
void InputSplitter::take(size_t max, std::vector<InputLine>& lines) {
  lines.clear();
  const size_t n = std::min(max, available());
  lines.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const Span& s = ready_[head_ + k];
    lines.push_back(InputLine{std::string_view(buf_.data() + s.begin, s.end - s.begin), s.number});
  }
  head_ += n;
}

// ---------------------------------------------------------------------------
// One observation line

namespace {

constexpr int kItems = 13;

}  // namespace

bool parse_observation_line(const InputLine& line, ObservationRecord& obs, LineError& error) {
  // Zeros stand for values the reader passes over: "1,,3/" is accepted as 1, 0, 3 and ten zeros.
  // Anything after the 13th number is not looked at.
  float items[kItems] = {};
  const ListStatus status = read_number_list(line.text, 1, items, kItems);
  if (status.kind != ListStatus::ok) {
    error.line = line.number;
    if (status.kind == ListStatus::bad_token) {
      error.kind = LineError::bad_token;
      error.token = status.token;
    } else {
      error.kind = LineError::too_few;
      error.token.assign(line.text);
    }
    return false;
  }
  store_observation_items(items, obs);
  return true;
}

std::string describe(const LineError& error, const std::string& input_name) {
  std::string m = input_name;
  m.append(": line ").append(std::to_string(error.line)).append(": ");
  switch (error.kind) {
    case LineError::bad_token:
      m.append("'").append(printable(error.token, 60)).append("' is not a number");
      break;
    case LineError::too_few:
      m.append("fewer than 13 numbers in '").append(printable(error.token, 60)).append("'");
      break;
    case LineError::none:
      m += "no error";
      break;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Result lines

namespace {

// batch_header() and append_result_line() both walk this table, so its order is the column order
// and each value stays under its name.
constexpr ExtraColumn kExtraColumns[] = {
    {10, "TAU_SMALL_470"}, {11, "TAU_SMALL_550"}, {12, "TAU_SMALL_660"}, {13, "TAU_SMALL_870"},
    {14, "TAU_SMALL_1240"}, {15, "TAU_SMALL_1640"}, {16, "TAU_SMALL_2140"},
    {17, "TAU_BIG_470"}, {18, "TAU_BIG_550"}, {19, "TAU_BIG_660"}, {20, "TAU_BIG_870"},
    {21, "TAU_BIG_1240"}, {22, "TAU_BIG_1640"}, {23, "TAU_BIG_2140"},
    {24, "MASS"}, {25, "CCN"},
    {26, "ASYM_470"}, {27, "ASYM_550"}, {28, "ASYM_660"}, {29, "ASYM_870"},
    {30, "ASYM_1240"}, {31, "ASYM_1640"}, {32, "ASYM_2140"},
    {33, "BACKSCATT_470"}, {34, "BACKSCATT_550"}, {35, "BACKSCATT_660"}, {36, "BACKSCATT_870"},
    {37, "BACKSCATT_1240"}, {38, "BACKSCATT_1640"}, {39, "BACKSCATT_2140"},
    {40, "ANG_550_870"}, {41, "ANG_870_2140"},
    {42, "REFFLUX_470"}, {43, "REFFLUX_550"}, {44, "REFFLUX_660"}, {45, "REFFLUX_870"},
    {46, "REFFLUX_1240"}, {47, "REFFLUX_1640"}, {48, "REFFLUX_2140"},
    {49, "TRANSFLUX_470"}, {50, "TRANSFLUX_550"}, {51, "TRANSFLUX_660"}, {52, "TRANSFLUX_870"},
    {53, "TRANSFLUX_1240"}, {54, "TRANSFLUX_1640"}, {55, "TRANSFLUX_2140"},
    {58, "FMF_550"}, {59, "CLOUD_FRAC"}, {60, "N_OBS_550"},
    {61, "REF_470"}, {62, "REF_550"}, {63, "REF_660"}, {64, "REF_870"},
    {65, "REF_1240"}, {66, "REF_1640"}, {67, "REF_2140"},
    {68, "REF_SDEV_470"}, {69, "REF_SDEV_550"}, {70, "REF_SDEV_660"}, {71, "REF_SDEV_870"},
    {72, "REF_SDEV_1240"}, {73, "REF_SDEV_1640"}, {74, "REF_SDEV_2140"},
    {75, "Q_FIT"}, {76, "REFF"},
};

// Rows 10 to 55 are 46 and rows 58 to 76 are 19, together 65 = 77 - 12. Only the count is checked,
// not which rows are listed.
static_assert(std::size(kExtraColumns) == kRows - 12, "every row but the 12 of the standard fields");

}  // namespace

std::span<const ExtraColumn> extra_columns() { return kExtraColumns; }

std::string batch_header(bool all_quantities) {
  if (!all_quantities) return std::string(kResultHeader);
  std::string h(kResultHeader.substr(0, kResultHeader.find_last_not_of(' ') + 1));
  for (const ExtraColumn& c : kExtraColumns) h.append(",").append(c.name);
  return h;
}

void append_exact(float v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "Inf";
    return;
  }
  char buf[32];  // the longest shortest form of a float is 15 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_result_line(const RunContext& ctx, bool all_quantities, std::string& out) {
  out += format_result_line(result_record(ctx));
  if (all_quantities) {
    for (const ExtraColumn& c : kExtraColumns) {
      out.push_back(',');
      append_exact(ctx.ave_array(c.row, 2), out);
    }
  }
  out.push_back('\n');
}

// ---------------------------------------------------------------------------
// Summary

bool was_retrieved(const RunContext& ctx) { return ctx.ave_array(row::small_mode, 2) != 0.0f; }

void BatchSummary::add(const RunContext& ctx) {
  ++observations;
  if (was_retrieved(ctx)) ++retrieved;
  if (ctx.console_message) ++console_lines;
  ++codes[ctx.one.qcontrol];
}

void BatchSummary::merge(const BatchSummary& other) {
  observations += other.observations;
  retrieved += other.retrieved;
  console_lines += other.console_lines;
  // A code not yet in this map starts at 0. Merging is plain addition, so totals do not depend on
  // which worker took which slot.
  for (const auto& [code, n] : other.codes) codes[code] += n;
}

std::string summary_text(const BatchSummary& s) {
  std::string t = std::to_string(s.observations) + " observations, " + std::to_string(s.retrieved) +
                  " retrieved, " + std::to_string(s.console_lines) + " with the weak-signal notice; codes";
  if (s.codes.empty()) t += " none";
  bool first = true;
  for (const auto& [code, n] : s.codes) {
    t += first ? " " : ", ";
    first = false;
    t += std::to_string(code) + ": " + std::to_string(n);
  }
  return t;
}

// ---------------------------------------------------------------------------
// Parallel runs

namespace {

// Lines per unit of work: small enough to balance threads when costly
// retrievals and cheap rejections cluster, large enough that claiming a unit
// costs nothing beside the retrievals.
constexpr size_t kSlotLines = 64;

}  // namespace

// Each on cache lines of its own: threads write their slots and workers
// side by side.
struct alignas(64) BatchRunner::Slot {
  size_t begin = 0, end = 0;  // lines of the block
  std::string out;            // their result lines
  bool failed = false;
  // Belongs to the current block only when failed is set; run_block() does not clear it.
  LineError error;
};

struct alignas(64) BatchRunner::Worker {
  std::unique_ptr<RunContext> ctx = std::make_unique<RunContext>();
  BatchSummary summary;
};

BatchRunner::BatchRunner(const Tables& tables, int threads, bool all_quantities)
    : tables_(tables), threads_(std::max(1, threads)), all_quantities_(all_quantities) {
  for (int i = 0; i < threads_; ++i) workers_.push_back(std::make_unique<Worker>());
}

BatchRunner::~BatchRunner() = default;

// Claims slots in increasing order until none is left or a line has failed.
// A slot claimed before the failing one is always finished, so the failure
// of least line number is among the recorded ones.
void BatchRunner::work(Worker& w, std::span<const InputLine> lines, const std::function<void(size_t)>* progress) {
  ObservationRecord obs;
  for (;;) {
    // Tested only between slots: if slot 5 fails while slot 3 is running, slot 3 still runs to its
    // end or its own failure. A thread that sees the flag late merely does extra work.
    if (failed_.load(std::memory_order_relaxed)) return;
    const size_t k = next_slot_.fetch_add(1, std::memory_order_relaxed);
    if (k >= slots_.size()) return;
    Slot& slot = slots_[k];
    for (size_t i = slot.begin; i < slot.end; ++i) {
      if (!parse_observation_line(lines[i], obs, slot.error)) {
        slot.failed = true;
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
      retrieve(tables_, obs, *w.ctx);
      append_result_line(*w.ctx, all_quantities_, slot.out);
      w.summary.add(*w.ctx);
    }
    // fetch_add returns the count before this slot, so the slot's lines are added again: 64 done
    // plus 64 gives 128. Lines finished by helpers are in the count too.
    const size_t done = done_lines_.fetch_add(slot.end - slot.begin, std::memory_order_relaxed);
    if (progress) (*progress)(done + (slot.end - slot.begin));
  }
}

bool BatchRunner::run_block(std::span<const InputLine> lines, std::string& out, BatchSummary& summary,
                            LineError& error, const std::function<void(size_t)>& progress) {
  // Rounds up: 130 lines give 193 / 64 = 3 slots, 0 to 64, 64 to 128 and 128 to 130; no lines give
  // none.
  const size_t nslots = (lines.size() + kSlotLines - 1) / kSlotLines;
  slots_.resize(nslots);
  for (size_t k = 0; k < nslots; ++k) {
    Slot& s = slots_[k];
    s.begin = k * kSlotLines;
    s.end = std::min(lines.size(), (k + 1) * kSlotLines);
    s.out.clear();
    s.failed = false;
  }
  next_slot_.store(0);
  done_lines_.store(0);
  failed_.store(false);
  // Workers outlive the block, so without this the counts of earlier blocks would be merged again.
  for (auto& w : workers_) w->summary = BatchSummary{};

  // The calling thread is worker 0; it alone reports progress.
  const size_t helpers = std::min(static_cast<size_t>(threads_ - 1), nslots > 0 ? nslots - 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t i = 1; i <= helpers; ++i) {
    try {
      pool.emplace_back([this, i, lines] { work(*workers_[i], lines, nullptr); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the ones running share the work
    }
  }
  work(*workers_[0], lines, progress ? &progress : nullptr);
  // Slots and summaries are read only after the joins, which make the helpers' writes visible;
  // that is why relaxed order is enough in work().
  for (std::thread& t : pool) t.join();

  if (failed_.load()) {
    // The first failed slot holds the earliest bad line, since a slot stops at its first one.
    // Returning here adds nothing of this block to out or summary.
    for (size_t k = 0; k < nslots; ++k) {
      if (slots_[k].failed) {
        error = slots_[k].error;
        return false;
      }
    }
  }
  size_t total = out.size();
  for (size_t k = 0; k < nslots; ++k) total += slots_[k].out.size();
  out.reserve(total);
  for (size_t k = 0; k < nslots; ++k) out += slots_[k].out;
  for (auto& w : workers_) summary.merge(w->summary);
  return true;
}

}  // namespace ocean
