// The result file on POSIX descriptors: open without truncation at the start
// of a run, one write from offset 0 at the end, then a cut after the written
// bytes, so a file that held more ends with exactly the new content and a run
// stopped in between leaves an existing file as it was.
#include "driver/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/write_all.h"

namespace ocean {

namespace {

std::string os_error(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ResultFile::open(const std::string& path, std::string& message) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  path_ = path;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    message = os_error(path, "cannot open for writing");
    return false;
  }
  fd_ = fd;
  return true;
}

bool ResultFile::is_same_file(const std::string& path) const {
  struct stat mine, other;
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

bool ResultFile::write_and_close(std::string_view content, std::string& message) {
  if (fd_ < 0) {
    message = path_ + ": not open for writing";
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    message = os_error(path_, "cannot inspect");
    ::close(fd);
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (!write_all(fd, content, regular)) {
    message = os_error(path_, "cannot write");
    ::close(fd);
    return false;
  }
  if (regular) {
    int rc;
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(content.size()));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      message = os_error(path_, "cannot cut after the written lines");
      ::close(fd);
      return false;
    }
  }
  // close is not retried: the descriptor is released whatever it reports,
  // but a reported error (a delayed write failure) fails the run.
  if (::close(fd) != 0) {
    message = os_error(path_, "cannot close");
    return false;
  }
  return true;
}

}  // namespace ocean
