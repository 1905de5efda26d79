/*
 * Calls write or pwrite repeatedly, moving done past the bytes each call took, until the whole
 * view is written or a call fails.
 */
#include "os/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ocean {

bool write_all(int fd, std::string_view data, bool positioned) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = positioned ? ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done))
                                 : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Nothing was written, so done stands and the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ocean
