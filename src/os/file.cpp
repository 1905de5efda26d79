#include "os/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "os/write_all.h"

namespace ocean {

std::string error_text(int os_error) { return std::strerror(os_error); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File File::open(const std::string& path, int flags, mode_t mode) {
  return File(retry_on_eintr([&] { return ::open(path.c_str(), flags, mode); }));
}

bool File::stat(struct ::stat& st) const { return ::fstat(fd_, &st) == 0; }

ssize_t read_fd(int fd, void* buf, std::size_t n) {
  return retry_on_eintr([&] { return ::read(fd, buf, n); });
}

ssize_t read_fd_at(int fd, void* buf, std::size_t n, std::size_t offset) {
  return retry_on_eintr([&] { return ::pread(fd, buf, n, static_cast<off_t>(offset)); });
}

ssize_t File::read(void* buf, std::size_t n) const { return read_fd(fd_, buf, n); }

ssize_t File::read_at(void* buf, std::size_t n, std::size_t offset) const { return read_fd_at(fd_, buf, n, offset); }

bool File::write_all(std::string_view data, bool positioned) const { return ocean::write_all(fd_, data, positioned); }

// A close interrupted by a signal is not retried: the descriptor is gone
// either way on this system.
bool File::close() {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

bool stat_path(const std::string& path, struct ::stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool rename_path(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool remove_path(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace ocean
