#include "lut/line_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "os/file.h"


namespace ocean {

namespace {

// What a file that is not a regular file is, for the diagnostic.
const char* file_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

}  // namespace

int open_table_file(const std::string& path, SourceFailure& f) {
  auto fail = [&](SourceFailure::Kind kind, int os_error, const char* type) {
    f.kind = kind;
    f.os_error = os_error;
    f.file_type = type;
    f.line = 1;
    return -1;
  };
  // A file that is not a regular one is refused before it is opened (opening
  // a FIFO waits for a writer, opening a device may act on it); the check is
  // made again on what was opened, without waiting, in case the name now
  // stands for something else.
  struct stat st {};
  if (stat_path(path, st) && !S_ISREG(st.st_mode)) return fail(SourceFailure::not_regular, 0, file_type(st.st_mode));
  File file = File::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file.is_open()) return fail(errno == ENOENT ? SourceFailure::missing : SourceFailure::open, errno, "");
  if (!file.stat(st)) return fail(SourceFailure::open, errno, "");
  if (!S_ISREG(st.st_mode)) return fail(SourceFailure::not_regular, 0, file_type(st.st_mode));
  return file.release();
}

LineSource::LineSource() : storage_(new char[kPadding + kBufferSize + kPadding]), buf_(storage_.get() + kPadding) {
  std::memset(storage_.get(), ' ', kPadding);
  std::memset(buf_ + kBufferSize, ' ', kPadding);
}

LineSource::~LineSource() { close(); }

bool LineSource::open(const std::string& path) {
  close();
  own_fd_ = true;
  pos_ = end_ = 0;
  eof_ = read_error_ = false;
  line_ = 0;
  failure_ = SourceFailure{};
  fd_ = open_table_file(path, failure_);
  return fd_ >= 0;
}

void LineSource::read_from(int fd, std::size_t offset) {
  close();
  fd_ = fd;
  own_fd_ = false;
  offset_ = offset;
  pos_ = end_ = 0;
  eof_ = read_error_ = false;
  line_ = 0;
  failure_ = SourceFailure{};
}

void LineSource::close() {
  if (own_fd_) File(fd_).close();
  fd_ = -1;
}

// Records a failure at the next line, unless one is recorded already.
void LineSource::fail(SourceFailure::Kind kind, int os_error, const char* type) {
  if (failed()) return;
  failure_.kind = kind;
  failure_.os_error = os_error;
  failure_.file_type = type;
  failure_.line = line_ + 1;
}

// Reads more of the file into the free end of the buffer; false at the end
// of the file or on a read error (recorded).
bool LineSource::fill() {
  if (eof_) return false;
  const ssize_t n = own_fd_ ? read_fd(fd_, buf_ + end_, kBufferSize - end_)
                            : read_fd_at(fd_, buf_ + end_, kBufferSize - end_, offset_);
  if (n > 0) {
    end_ += static_cast<std::size_t>(n);
    offset_ += static_cast<std::size_t>(n);
    return true;
  }
  if (n < 0) {
    read_error_ = true;
    fail(SourceFailure::read, errno);
  }
  eof_ = true;
  return false;
}

// Moves the unread data to the start of the buffer and reads more after it;
// false when the buffer is full or nothing more could be read.
bool LineSource::compact_and_fill() {
  std::memmove(buf_, buf_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  return end_ < kBufferSize && fill();
}

std::string_view LineSource::next_refill() {
  for (;;) {
    // [pos_, end_) holds no line feed.
    if (pos_ > 0 && !eof_) {
      std::memmove(buf_, buf_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (!eof_ && end_ == kBufferSize) return long_line();
    const std::size_t scanned = end_;
    if (!fill()) {
      if (read_error_ || pos_ == end_) {
        if (!read_error_) fail(SourceFailure::end_of_file);
        pos_ = end_;
        return {};
      }
      // A last line without a line feed.
      const char* p = buf_ + pos_;
      std::size_t n = end_ - pos_;
      pos_ = end_;
      ++line_;
      if (n > 0 && p[n - 1] == '\r') --n;
      return {p, n};
    }
    if (std::memchr(buf_ + scanned, '\n', end_ - scanned)) return next_text();
  }
}

// The buffer is full with one unfinished line starting at 0: keep its first
// kKeptColumns characters and read on to its end. The character after the
// kept ones is no line feed, so a CR ending the line is never among them.
std::string_view LineSource::long_line() {
  for (;;) {
    end_ = kKeptColumns;
    if (!fill()) {
      if (read_error_) return {};
      pos_ = end_;
      ++line_;
      return {buf_, kKeptColumns};
    }
    if (const void* lf = std::memchr(buf_ + kKeptColumns, '\n', end_ - kKeptColumns)) {
      pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_) + 1;
      ++line_;
      return {buf_, kKeptColumns};
    }
  }
}

}  // namespace ocean
