// Cutting an observation text (the batch input, a file of observations)
// into observation lines as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ocean {

// The longest input line taken, in bytes without its LF (line 1, which is
// passed over, excepted): far above any observation line, small enough that
// the lines held at once stay within memory.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// One observation line of the input.
struct InputLine {
  std::string_view text;  // the line without its LF (a CR before it is a blank)
  int64_t number = 0;     // line number in the input, counted from 1
};

// Line 1 is passed over whole (only its end is looked for: none of it is
// kept), lines holding nothing but blanks, tabs and CR are passed over, every
// other line is queued with its line number. A last line without LF counts
// once finish() says no more bytes come. A line longer than max_line bytes
// stops the splitting: the lines before it stay queued, nothing from it on is
// kept, and overlong_line() names it.
class InputSplitter {
 public:
  explicit InputSplitter(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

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
  // The number of the first line longer than the limit, 0 while there is none.
  int64_t overlong_line() const { return overlong_line_; }
  // Bytes held and not yet taken: the queued lines and the unfinished one.
  size_t pending_bytes() const { return buf_.size() - (head_ < ready_.size() ? ready_[head_].begin : line_begin_); }

 private:
  struct Span {
    size_t begin, end;
    int64_t number;
  };
  void scan();
  bool end_line(size_t end);

  std::string buf_;
  size_t scanned_ = 0;     // bytes of buf_ searched for LF
  size_t line_begin_ = 0;  // start of the line not yet ended
  int64_t line_number_ = 1;
  size_t max_line_;
  int64_t overlong_line_ = 0;
  bool any_byte_ = false;
  bool finished_ = false;
  std::vector<Span> ready_;
  size_t head_ = 0;  // first queued entry of ready_ not yet taken
};

}  // namespace ocean
