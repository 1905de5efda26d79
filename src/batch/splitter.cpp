#include "batch/splitter.h"

#include <algorithm>
#include <cstring>

namespace ocean::batch {

namespace {

bool blank_line(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

}  // namespace

void InputSplitter::end_line(size_t end) {
  const std::string_view text(buf_.data() + line_begin_, end - line_begin_);
  // Skipped lines still advance the number, so reported numbers match the input.
  if (line_number_ > 1 && !blank_line(text)) ready_.push_back(Span{line_begin_, end, line_number_});
  ++line_number_;
}

void InputSplitter::scan() {
  while (scanned_ < buf_.size()) {
    const void* p = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_);
    if (!p) {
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
  if (line_begin_ < buf_.size()) {
    end_line(buf_.size());
    line_begin_ = buf_.size();
  }
}

void InputSplitter::take(size_t max, std::vector<InputLine>& lines) {
  lines.clear();
  const size_t n = std::min(max, available());
  lines.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const Span& s = ready_[head_ + k];
    // The views point into buf_, so they must be used before the next feed moves its bytes.
    lines.push_back(InputLine{std::string_view(buf_.data() + s.begin, s.end - s.begin), s.number});
  }
  head_ += n;
}

}  // namespace ocean::batch
