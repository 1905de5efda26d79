// The quoting of text in diagnostics, shared by the table and observation
// readers.
#include "text/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, EveryByteQuotedUnambiguously) {
  const struct {
    std::string text;
    std::size_t max_length;
    const char* expected;
  } cases[] = {
      {"12.5E-3", 60, "12.5E-3"},
      {std::string("1\0" "2", 3), 60, "1\\x002"},       // a NUL byte does not end the text
      {"\x01\x7f\x80\xff", 60, "\\x01\\x7F\\x80\\xFF"},  // control and non-ASCII bytes, upper-case hex
      {"\t\r\n", 60, "\\x09\\x0D\\x0A"},
      {"a\\x01", 60, "a\\\\x01"},                         // a backslash is escaped itself
      {"'1' \"2\"", 60, "\\'1\\' \\\"2\\\""},             // both quote characters
      {"123456", 4, "1234..."},
      {"1234", 4, "1234"},
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ocean::printable(c.text, c.max_length), c.expected) << c.expected;
}

}  // namespace
