#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "api/records.h"
#include "driver/observation.h"
#include "driver/result_format.h"
#include "ocean_retrieval/ocean_retrieval.h"
#include "os/file.h"
#include "text/input_splitter.h"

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
  const std::string name = path.string();
  const auto os_failure = [&](const char* what) {
    const int e = errno;
    return InputError(name + ": " + what + ": " + error_text(e), InputError::Kind::read, 0, 0, {}, e);
  };
  File file = File::open(name, O_RDONLY | O_CLOEXEC);
  if (!file.is_open()) throw os_failure("cannot open");
  // Read in pieces as the batch program reads its input: line 1 is passed
  // over as it comes, and what is held at once is a piece and the lines not
  // yet parsed, each at most kMaxLineBytes long.
  std::vector<Observation> out;
  InputSplitter splitter;
  std::vector<InputLine> lines;
  std::vector<char> piece(std::size_t{1} << 16);
  for (bool more = true; more;) {
    const ssize_t n = file.read(piece.data(), piece.size());
    if (n < 0) throw os_failure("cannot read");
    more = n > 0;
    if (more) splitter.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    else splitter.finish();
    splitter.take(splitter.available(), lines);
    for (const InputLine& l : lines) {
      try {
        out.push_back(parse_line(l.text, static_cast<long>(l.number)));
      } catch (const InputError& e) {
        throw InputError(name + ": " + e.what(), e.kind(), e.line(), e.column(), e.token());
      }
    }
    if (splitter.overlong_line() != 0)
      throw InputError(name + ": line " + std::to_string(splitter.overlong_line()) + ": longer than " +
                           std::to_string(kMaxLineBytes) + " bytes, the limit of an input line",
                       InputError::Kind::too_long, static_cast<long>(splitter.overlong_line()), 0, {});
  }
  if (!splitter.any_byte()) throw InputError(name + ": the file is empty", InputError::Kind::empty, 0, 0, {});
  return out;
}

std::string_view result_header() { return kResultHeader; }

std::string format_result_line(const Result& r) { return format_result_line(line_of(r)); }

}  // namespace ocean
