// The system's file and process calls in one place: each retried while
// interrupted by a signal (EINTR), each failure reported as the call's errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ocean {

// Runs call until it does not fail with EINTR; its result.
template <class Call>
auto retry_on_eintr(Call call) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// The text of an errno value, as strerror gives it.
std::string error_text(int os_error);

// read(2) and pread(2) of a descriptor that the caller keeps.
ssize_t read_fd(int fd, void* buf, std::size_t n);
ssize_t read_fd_at(int fd, void* buf, std::size_t n, std::size_t offset);

// Writes all of data to a descriptor that the caller keeps, from offset 0
// when positioned (a regular file), else in sequence (a device, a pipe or an
// appended file); short writes continue. On failure returns false with errno
// telling why (EIO for a write that wrote nothing).
bool write_all_fd(int fd, std::string_view data, bool positioned = false);

// fstat(2) and isatty(3) of a descriptor that the caller keeps.
bool stat_fd(int fd, struct ::stat& st);
bool is_terminal(int fd);

// An open file descriptor, closed when the File ends. A failed call returns
// false (or -1) with errno telling why.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) of path: an open File, or a closed one with errno set.
  static File open(const std::string& path, int flags, mode_t mode = 0);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The descriptor, no longer closed by this File.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  bool stat(struct ::stat& st) const;
  // Up to n bytes: read(2), or pread(2) at offset.
  ssize_t read(void* buf, std::size_t n) const;
  ssize_t read_at(void* buf, std::size_t n, std::size_t offset) const;
  // All of data, as write_all_fd writes it.
  bool write_all(std::string_view data, bool positioned = false) const;
  // ftruncate(2) to size bytes, fsync(2).
  bool truncate(std::size_t size) const;
  bool sync() const;
  // Closes the descriptor; false (errno) when the close reported an error.
  bool close();

 private:
  int fd_ = -1;
};

// stat(2), lstat(2), rename(2) and unlink(2) of paths.
bool stat_path(const std::string& path, struct ::stat& st);
bool lstat_path(const std::string& path, struct ::stat& st);
bool rename_path(const std::string& from, const std::string& to);
bool remove_path(const std::string& path);

// The name a symbolic link holds (readlink(2)); false with errno on failure.
bool read_link(const std::string& path, std::string& target);

// The names in a directory ("." and ".." included, as readdir gives them);
// empty when it cannot be read.
std::vector<std::string> directory_entries(const std::string& dir);

// This process's id; whether process pid is known not to exist (kill(2) of
// signal 0 says ESRCH: a process that exists, or that cannot be told apart
// from one that does, is not gone).
long process_id();
bool process_gone(long pid);

}  // namespace ocean
