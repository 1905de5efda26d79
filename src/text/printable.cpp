/*
 * Writes the escaped text in one pass over the bytes; max_length counts bytes of s, so the result
 * can be longer.
 */
#include "text/printable.h"

namespace ocean {

std::string printable(std::string_view s, std::size_t max_length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max_length; ++i) {
    // Unsigned, so a byte such as 0xE9 gives 14 and 9 as hex digit indices.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (s.size() > max_length) out += "...";
  return out;
}

}  // namespace ocean
