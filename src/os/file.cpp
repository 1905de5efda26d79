/*
 * Thin wrappers over the system's calls, in two layers: free functions take a bare descriptor or a
 * path, and the File members for reading, writing and stat pass their own fd_ to them. Reads,
 * writes, open, truncate and sync repeat through retry_on_eintr, while the path calls and the
 * closes are made once. Moving a File and close() both take the descriptor through release(),
 * which leaves -1 behind, so the destructor does not close it a second time.
 */
#include "os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace ocean {

std::string error_text(int os_error) { return std::strerror(os_error); }

ssize_t read_fd(int fd, void* buf, std::size_t n) {
  return retry_on_eintr([&] { return ::read(fd, buf, n); });
}

ssize_t read_fd_at(int fd, void* buf, std::size_t n, std::size_t offset) {
  return retry_on_eintr([&] { return ::pread(fd, buf, n, static_cast<off_t>(offset)); });
}

bool write_all_fd(int fd, std::string_view data, bool positioned) {
  std::size_t done = 0;
  while (done < data.size()) {
    const char* from = data.data() + done;
    const std::size_t left = data.size() - done;
    // An interrupted call has written nothing, so the retry may repeat the same range; a partial
    // write returns its count instead. For 10 bytes of which the first call takes 4, done becomes
    // 4 and the next pass asks for 6, at offset 4 when positioned.
    const ssize_t n = retry_on_eintr([&] {
      return positioned ? ::pwrite(fd, from, left, static_cast<off_t>(done)) : ::write(fd, from, left);
    });
    if (n < 0) return false;
    // A zero return is no error to the system and would leave done unchanged, so the loop could
    // spin forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool stat_fd(int fd, struct ::stat& st) { return ::fstat(fd, &st) == 0; }

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File File::open(const std::string& path, int flags, mode_t mode) {
  return File(retry_on_eintr([&] { return ::open(path.c_str(), flags, mode); }));
}

bool File::stat(struct ::stat& st) const { return stat_fd(fd_, st); }

ssize_t File::read(void* buf, std::size_t n) const { return read_fd(fd_, buf, n); }

ssize_t File::read_at(void* buf, std::size_t n, std::size_t offset) const { return read_fd_at(fd_, buf, n, offset); }

bool File::write_all(std::string_view data, bool positioned) const { return write_all_fd(fd_, data, positioned); }

bool File::truncate(std::size_t size) const {
  return retry_on_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) == 0;
}

bool File::sync() const { return retry_on_eintr([&] { return ::fsync(fd_); }) == 0; }

// A close interrupted by a signal is not retried: the descriptor is gone
// either way on this system.
bool File::close() {
  // Released before closing, so that the destructor cannot later close a number the system has
  // since given to another file. A File that is already closed reports success.
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

bool stat_path(const std::string& path, struct ::stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool lstat_path(const std::string& path, struct ::stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool rename_path(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool remove_path(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool read_link(const std::string& path, std::string& target) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // A name that fills the buffer may have been cut: read it again with more room.
    if (static_cast<std::size_t>(n) < buf.size()) {
      // readlink adds no terminating zero, so the length comes from n.
      target.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    // A name of exactly 256 bytes also lands here and is read whole with 512.
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

long process_id() { return static_cast<long>(::getpid()); }

bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace ocean
