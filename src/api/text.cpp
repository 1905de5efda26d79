#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "api/records.h"
#include "driver/observation.h"
#include "driver/result_format.h"
#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

namespace {

constexpr int kItems = 13;
constexpr size_t kQuoted = 60;  // longest text quoted in a diagnostic

bool blank_line(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

// Reads one line; line_number is 0 for a line on its own. The message starts
// with "line N: " for lines of a text.
Observation parse_line(std::string_view text, long line_number) {
  float items[kItems] = {};
  const ListStatus s = read_number_list(text, 1, items, kItems);
  const std::string where = line_number > 0 ? "line " + std::to_string(line_number) + ": " : std::string();
  if (s.kind == ListStatus::bad_token)
    throw InputError(where + "'" + printable(s.token, kQuoted) + "' is not a number", InputError::Kind::bad_token,
                     line_number, s.column, s.token);
  if (s.kind == ListStatus::too_few)
    throw InputError(where + "fewer than 13 numbers in '" + printable(text, kQuoted) + "'",
                     InputError::Kind::too_few, line_number, 0, std::string(text));
  ObservationRecord record;
  store_observation_items(items, record);
  return observation_of(record);
}

}  // namespace

InputError::InputError(const std::string& message, Kind kind, long line, int column, std::string token, int os_error)
    : std::runtime_error(message),
      kind_(kind),
      line_(line),
      column_(column),
      token_(std::move(token)),
      os_error_(os_error) {}

Observation parse_observation_line(std::string_view line) {
  // A line end closes the line: what follows belongs to no observation.
  const size_t eol = line.find('\n');
  if (eol != std::string_view::npos) line = line.substr(0, eol);
  return parse_line(line, 0);
}

std::vector<Observation> parse_observations(std::string_view text) {
  std::vector<Observation> out;
  long number = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    ++number;
    if (number > 1 && !blank_line(line)) out.push_back(parse_line(line, number));
    begin = end + 1;
  }
  return out;
}

std::vector<Observation> read_observations(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    throw InputError(path.string() + ": cannot open: " + std::strerror(e), InputError::Kind::read, 0, 0, {}, e);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const int e = errno;
    throw InputError(path.string() + ": cannot read: " + std::strerror(e), InputError::Kind::read, 0, 0, {}, e);
  }
  if (text.empty()) throw InputError(path.string() + ": the file is empty", InputError::Kind::empty, 0, 0, {});
  try {
    return parse_observations(text);
  } catch (const InputError& e) {
    throw InputError(path.string() + ": " + e.what(), e.kind(), e.line(), e.column(), e.token());
  }
}

std::string_view result_header() { return kResultHeader; }

std::string format_result_line(const Result& r) { return format_result_line(line_of(r)); }

}  // namespace ocean
