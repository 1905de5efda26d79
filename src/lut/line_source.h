// Lines of one table file, read through one reused buffer.
//
// A line ends at a line feed, and a carriage return just before it belongs to
// the line end; a last line without a line feed is a line too. The file is
// read through one buffer, reused for every file, so that loading touches no
// fresh memory beyond it. A line longer than the buffer can hold is kept up to
// kKeptColumns (far beyond any field of the files) and its rest discarded.
// Only regular files are read: anything else (a FIFO, a device, a socket, a
// directory) is refused without being read, so that nothing can block.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ocean {

// One line of a file, without its line end, and its number (1-based).
struct Line {
  std::string_view text;
  int number = 0;  // 0: no line fetched
};

// Why a line source stopped giving the lines of its file.
struct SourceFailure {
  enum Kind { none, missing, open, not_regular, read, end_of_file };
  Kind kind = none;
  int os_error = 0;  // open, read: errno
  int line = 0;      // the line that could not be had (1 for a file that cannot be opened)
  const char* file_type = "";  // not_regular: "a FIFO", "a directory", ...
};

// Opens the table file at path for reading: a file descriptor, or -1 with
// the failure recorded in f (missing, open, not_regular; line 1). Anything
// but a regular file is refused without being opened or read.
int open_table_file(const std::string& path, SourceFailure& f);

class LineSource {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 17;
  static constexpr std::size_t kKeptColumns = 4096;
  static_assert(kBufferSize >= 2 * kKeptColumns);
  // Readable bytes before and after every line returned, beyond what the
  // fixed-column field reader needs around a field.
  static constexpr std::size_t kPadding = 64;

  LineSource();
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Opens the file at path, closing any other; false, with the failure
  // recorded, when it cannot be read.
  bool open(const std::string& path);
  void close();

  // The next line; at the end of the file (or after a read error) an empty
  // line, with the failure recorded.
  Line next() {
    const std::string_view text = next_text();
    return {text, line_};
  }

  // The next n lines at once, all valid until the next call; false, with
  // nothing consumed, when they do not all stand complete in the buffer after
  // one refill (near the end of the file or among very long lines).
  template <int n>
  bool next_lines(Line (&out)[n]) {
    for (int attempt = 0;; ++attempt) {
      Line found[n];
      const char* p = buf_ + pos_;
      const char* const end = buf_ + end_;
      int k = 0;
      for (; k < n; ++k) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf) break;
        const char* e = static_cast<const char*>(lf);
        const char* t = e > p && e[-1] == '\r' ? e - 1 : e;
        found[k] = {{p, static_cast<std::size_t>(t - p)}, line_ + k + 1};
        p = e + 1;
      }
      if (k == n) {
        pos_ = static_cast<std::size_t>(p - buf_);
        line_ += n;
        for (int j = 0; j < n; ++j) out[j] = found[j];
        return true;
      }
      if (attempt > 0 || eof_ || !compact_and_fill()) return false;
    }
  }

  // Reads the file open as fd (which stays the caller's) from byte offset
  // on, by positioned reads: its lines as those of a file that starts there,
  // until number_lines_from() says what they are.
  void read_from(int fd, std::size_t offset);

  // Counts the following lines as lines_before + 1, ...
  void number_lines_from(int lines_before) { line_ = lines_before; }

  // Reading by positioned reads (read_from): the byte offset in the file
  // just after the last line returned (its line feed).
  std::size_t offset() const { return offset_ - (end_ - pos_); }

  void skip(int n) {
    for (int k = 0; k < n; ++k) next_text();
  }

  int line_number() const { return line_; }

  // The first failure since open(), if any.
  const SourceFailure& failure() const { return failure_; }
  bool failed() const { return failure_.kind != SourceFailure::none; }

 private:
  std::string_view next_text() {
    const char* p = buf_ + pos_;
    if (const void* lf = std::memchr(p, '\n', end_ - pos_)) {
      const char* e = static_cast<const char*>(lf);
      pos_ = static_cast<std::size_t>(e - buf_) + 1;
      ++line_;
      if (e > p && e[-1] == '\r') --e;
      return {p, static_cast<std::size_t>(e - p)};
    }
    return next_refill();
  }

  void fail(SourceFailure::Kind kind, int os_error = 0, const char* type = "");
  bool fill();
  bool compact_and_fill();
  std::string_view next_refill();
  std::string_view long_line();

  std::unique_ptr<char[]> storage_;  // the buffer with its padding
  char* buf_;
  int fd_ = -1;
  bool own_fd_ = true;
  std::size_t offset_ = 0;  // positioned reads (read_from): where the next read starts
  std::size_t pos_ = 0, end_ = 0;  // unread data
  bool eof_ = false;
  bool read_error_ = false;
  int line_ = 0;  // lines returned so far
  SourceFailure failure_;
};

}  // namespace ocean
