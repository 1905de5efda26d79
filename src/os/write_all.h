// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace ocean {

// Writes all of data, from offset 0 when positioned (a regular file), else in
// sequence (a device, a pipe or an appended file); short writes continue,
// EINTR retries. On failure returns false with errno telling why (EIO for a
// write that wrote nothing).
bool write_all(int fd, std::string_view data, bool positioned = false);

}  // namespace ocean
