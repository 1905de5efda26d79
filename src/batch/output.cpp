#include "batch/output.h"

#include <fcntl.h>

#include <cerrno>

#include "os/file.h"
#include "os/signals.h"

namespace ocean::batch {

namespace {

constexpr std::string_view kTemporaryMarker = ".ocean_retrieval_batch-tmp.";
constexpr int kMaxLinks = 40;  // as the kernel follows them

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
  return name + ": " + what + ": " + error_text(errno);
}

// The path that the symbolic links from path lead to: path itself when it is
// no link, else the name the last link holds (relative to that link's
// directory), which need not exist.
bool follow_links(const std::string& path, std::string& target, int& error) {
  target = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (!lstat_path(target, st) || !S_ISLNK(st.st_mode)) return true;
    std::string next;
    if (!read_link(target, next)) {
      error = errno;
      return false;
    }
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
  const long self = process_id();
  for (const std::string& entry : directory_entries(dir)) {
    const long pid = temporary_pid(entry, name);
    if (pid <= 0 || pid == self || !process_gone(pid)) continue;
    const std::string path = dir + "/" + entry;
    struct stat st;
    if (lstat_path(path, st) && S_ISREG(st.st_mode)) remove_path(path);
  }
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
    if (stat_fd(1, st) && same_stored_file(st, input_stat)) {
      message = same_file;
      return false;
    }
    file_ = File(1);  // released, never closed, at the end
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
  if (stat_path(target, st)) {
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
      file_ = File::open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (!file_.is_open()) {
        message = os_message(display_name, "cannot open for writing");
        return false;
      }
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
  const std::string path = dir + "/" + temporary_name(name, process_id());
  // Armed before the file exists, so that no signal leaves it behind.
  if (!arm_removal_on_signal(path)) {
    message = display_name_ + ": path too long";
    return false;
  }
  bool retried = false;
  for (;;) {
    // 0666 less the umask: the permissions any new file gets.
    file_ = File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file_.is_open()) break;
    // The name carries this process's id: a file of that name was left by
    // an earlier process that had the same id.
    if (errno == EEXIST && !retried && remove_path(path)) {
      retried = true;
      continue;
    }
    const int error = errno;
    disarm_removal_on_signal();
    errno = error;
    message = os_message(display_name_, "cannot create a temporary file beside it");
    return false;
  }
  temporary_path_ = path;
  own_fd_ = true;
  temporary_ = true;
  target_ = target;
  return true;
}

bool Output::write(std::string_view data, std::string& message) {
  if (file_.write_all(data)) return true;
  message = os_message(display_name_, "cannot write");
  return false;
}

bool Output::finish(std::string& message) {
  if (!own_fd_) {
    file_.release();
    return true;
  }
  // A device or FIFO that cannot be synchronised says EINVAL or EROFS.
  if (!file_.sync() && errno != EINVAL && errno != EROFS) {
    message = os_message(display_name_, "cannot write");
    return false;
  }
  own_fd_ = false;
  // The descriptor is released whatever the close reports.
  if (!file_.close()) {
    message = os_message(display_name_, "cannot write");
    return false;
  }
  if (temporary_) {
    if (!rename_path(temporary_path_, target_)) {
      message = os_message(display_name_, "cannot replace");
      return false;
    }
    disarm_removal_on_signal();
    temporary_ = false;
  }
  return true;
}

void Output::discard() {
  if (temporary_ && disarm_removal_on_signal()) remove_path(temporary_path_);
  temporary_ = false;
  if (own_fd_) file_.close();
  else file_.release();
  own_fd_ = false;
}

}  // namespace ocean::batch
