// The result file on POSIX descriptors: open without truncation at the start
// of a run, one write from offset 0 at the end, then a cut after the written
// bytes, so a file that held more ends with exactly the new content and a run
// stopped in between leaves an existing file as it was.
#include "driver/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace ocean {

namespace {

std::string os_error(const std::string& path, const char* what) { return path + ": " + what + ": " + error_text(errno); }

}  // namespace

bool ResultFile::open(const std::string& path, std::string& message) {
  path_ = path;
  file_ = File::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (!file_.is_open()) {
    message = os_error(path, "cannot open for writing");
    return false;
  }
  return true;
}

bool ResultFile::is_same_file(const std::string& path) const {
  struct stat mine, other;
  if (!file_.is_open() || !file_.stat(mine) || !stat_path(path, other)) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

bool ResultFile::write_and_close(std::string_view content, std::string& message) {
  if (!file_.is_open()) {
    message = path_ + ": not open for writing";
    return false;
  }
  File file = std::move(file_);
  struct stat st;
  if (!file.stat(st)) {
    message = os_error(path_, "cannot inspect");
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (!file.write_all(content, regular)) {
    message = os_error(path_, "cannot write");
    return false;
  }
  if (regular && !file.truncate(content.size())) {
    message = os_error(path_, "cannot cut after the written lines");
    return false;
  }
  // The descriptor is released whatever the close reports, but a reported
  // error (a delayed write failure) fails the run.
  if (!file.close()) {
    message = os_error(path_, "cannot close");
    return false;
  }
  return true;
}

}  // namespace ocean
