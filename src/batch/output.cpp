#include "batch/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "os/write_all.h"

namespace ocean::batch {

namespace {

constexpr std::string_view kTemporaryMarker = ".ocean_retrieval_batch-tmp.";
constexpr int kMaxLinks = 40;  // as the kernel follows them

// The temporary file of this process (one at a time), kept as a plain
// character array for the signal handler.
char temporary_path[4096];
volatile sig_atomic_t temporary_armed = 0;

// Directory part of a path ("." when it has none).
std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string os_message(const std::string& name, const char* what) {
  return name + ": " + what + ": " + std::strerror(errno);
}

// The path that the symbolic links from path lead to: path itself when it is
// no link, else the name the last link holds (relative to that link's
// directory), which need not exist.
bool follow_links(const std::string& path, std::string& target, int& error) {
  target = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(target.c_str(), buf.data(), buf.size());
    if (n < 0) {
      error = errno;
      return false;
    }
    if (static_cast<size_t>(n) == buf.size()) continue;  // grew since lstat: read again
    const std::string next(buf.data(), static_cast<size_t>(n));
    target = next.empty() || next[0] == '/' ? next : directory_of(target) + "/" + next;
  }
  error = ELOOP;
  return false;
}

// Whether a and b are one file that holds data, so that writing one replaces
// what reading the other gives. A terminal, a FIFO or a socket is a stream
// in each direction: reading and writing it at once is fine.
bool same_stored_file(const struct stat& a, const struct stat& b) {
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  return !S_ISCHR(a.st_mode) && !S_ISFIFO(a.st_mode) && !S_ISSOCK(a.st_mode);
}

// Removes the temporary files for `name` in dir whose process no longer
// exists. A process that exists, or that cannot be told apart from one that
// does, keeps its file.
void remove_stale_temporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(d)) {
    const long pid = temporary_pid(e->d_name, name);
    if (pid <= 0 || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

std::string temporary_name(std::string_view name, long pid) {
  std::string s = ".";
  s.append(name).append(kTemporaryMarker).append(std::to_string(pid));
  return s;
}

long temporary_pid(std::string_view entry, std::string_view name) {
  if (entry.size() <= 1 + name.size() + kTemporaryMarker.size() || entry[0] != '.') return -1;
  if (entry.substr(1, name.size()) != name) return -1;
  entry.remove_prefix(1 + name.size());
  if (entry.substr(0, kTemporaryMarker.size()) != kTemporaryMarker) return -1;
  entry.remove_prefix(kTemporaryMarker.size());
  if (entry.size() > 10 || entry[0] == '0') return -1;
  long pid = 0;
  for (char c : entry) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid <= 0x7fffffffL ? pid : -1;
}

Output::~Output() { discard(); }

bool Output::open(const std::string& path, const std::string& display_name, const struct stat& input_stat,
                  const std::string& input_name, std::string& message) {
  display_name_ = display_name;
  const std::string same_file = display_name + ": is the same file as " + input_name;
  if (path == "-") {
    struct stat st;
    if (::fstat(1, &st) == 0 && same_stored_file(st, input_stat)) {
      message = same_file;
      return false;
    }
    fd_ = 1;
    return true;
  }

  std::string target;
  int error = 0;
  if (!follow_links(path, target, error)) {
    errno = error;
    message = os_message(display_name, "cannot follow its symbolic links");
    return false;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      message = display_name + ": is a directory";
      return false;
    }
    if (same_stored_file(st, input_stat)) {
      message = same_file;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device, a FIFO or a socket: written as it is, never replaced.
      int fd;
      do {
        fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        message = os_message(display_name, "cannot open for writing");
        return false;
      }
      fd_ = fd;
      own_fd_ = true;
      target_ = target;
      return true;
    }
  }
  return open_temporary(target, message);
}

bool Output::open_temporary(const std::string& target, std::string& message) {
  const std::string dir = directory_of(target), name = base_of(target);
  remove_stale_temporaries(dir, name);
  const std::string path = dir + "/" + temporary_name(name, static_cast<long>(::getpid()));
  if (path.size() >= sizeof temporary_path) {
    message = display_name_ + ": path too long";
    return false;
  }
  std::memcpy(temporary_path, path.c_str(), path.size() + 1);
  int fd;
  bool retried = false;
  for (;;) {
    // 0666 less the umask: the permissions any new file gets.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    // The name carries this process's id: a file of that name was left by
    // an earlier process that had the same id.
    if (errno == EEXIST && !retried && ::unlink(path.c_str()) == 0) {
      retried = true;
      continue;
    }
    message = os_message(display_name_, "cannot create a temporary file beside it");
    return false;
  }
  temporary_armed = 1;
  fd_ = fd;
  own_fd_ = true;
  temporary_ = true;
  target_ = target;
  return true;
}

bool Output::write(std::string_view data, std::string& message) {
  if (write_all(fd_, data)) return true;
  message = os_message(display_name_, "cannot write");
  return false;
}

bool Output::finish(std::string& message) {
  if (!own_fd_) return true;
  // A device or FIFO that cannot be synchronised says EINVAL or EROFS.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    message = os_message(display_name_, "cannot write");
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  own_fd_ = false;
  // close is not retried: the descriptor is released whatever it reports.
  if (::close(fd) != 0) {
    message = os_message(display_name_, "cannot write");
    return false;
  }
  if (temporary_) {
    if (::rename(temporary_path, target_.c_str()) != 0) {
      message = os_message(display_name_, "cannot replace");
      return false;
    }
    temporary_armed = 0;
    temporary_ = false;
  }
  return true;
}

void Output::discard() {
  if (temporary_ && temporary_armed) {
    temporary_armed = 0;
    ::unlink(temporary_path);
  }
  temporary_ = false;
  if (own_fd_) {
    ::close(fd_);
    own_fd_ = false;
  }
  fd_ = -1;
}

void remove_temporary_on_signal() {
  if (temporary_armed) ::unlink(temporary_path);
}

}  // namespace ocean::batch
