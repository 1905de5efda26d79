#include "text/input_splitter.h"

#include <algorithm>
#include <cstring>

namespace ocean {

namespace {

bool blank_line(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

}  // namespace

// Queues the line from line_begin_ to end unless it is blank; false (and the
// line named) when it is too long.
bool InputSplitter::end_line(size_t end) {
  if (end - line_begin_ > max_line_) {
    overlong_line_ = line_number_;
    return false;
  }
  const std::string_view text(buf_.data() + line_begin_, end - line_begin_);
  if (!blank_line(text)) ready_.push_back(Span{line_begin_, end, line_number_});
  ++line_number_;
  return true;
}

void InputSplitter::scan() {
  while (scanned_ < buf_.size()) {
    const void* p = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_);
    if (!p) {
      scanned_ = buf_.size();
      if (buf_.size() - line_begin_ > max_line_) overlong_line_ = line_number_;
      break;
    }
    const size_t eol = static_cast<size_t>(static_cast<const char*>(p) - buf_.data());
    if (!end_line(eol)) break;
    line_begin_ = eol + 1;
    scanned_ = eol + 1;
  }
  if (overlong_line_ != 0) {
    // Nothing of the long line is kept; what is queued before it stays.
    buf_.resize(line_begin_);
    scanned_ = line_begin_;
  }
}

void InputSplitter::feed(std::string_view bytes) {
  if (bytes.empty() || finished_) return;
  any_byte_ = true;
  if (overlong_line_ != 0) return;
  if (line_number_ == 1) {
    // Line 1 is passed over as it comes, however long: nothing is kept
    // until its LF.
    const void* p = std::memchr(bytes.data(), '\n', bytes.size());
    if (!p) return;
    bytes.remove_prefix(static_cast<size_t>(static_cast<const char*>(p) - bytes.data()) + 1);
    line_number_ = 2;
    if (bytes.empty()) return;
  }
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
  if (overlong_line_ == 0 && line_begin_ < buf_.size() && end_line(buf_.size())) line_begin_ = buf_.size();
}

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

}  // namespace ocean
