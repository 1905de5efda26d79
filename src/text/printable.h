// Text quoted in a one-line diagnostic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ocean {

// s as it can be quoted in a diagnostic line: printable ASCII as it is, a
// backslash and both quote characters behind a backslash, every other byte
// (control characters, NUL included, and non-ASCII bytes) as \xNN in upper-case
// hex. A text longer than max_length bytes is cut there and "..." appended.
std::string printable(std::string_view s, std::size_t max_length);

}  // namespace ocean
