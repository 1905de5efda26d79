// The batch input: the line splitter fed in pieces of chosen sizes, with
// lines taken between the pieces, against a plain split of the whole text;
// then every observation line parsed as the batch program parses it, against
// the public API's parser of the whole text.
//
// Input: bytes 0-3 the piece sizes (cycled), byte 4 how many lines a take
// may move; the rest is the batch input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "batch/lines.h"
#include "ocean_retrieval/ocean_retrieval.h"
#include "text/input_splitter.h"

namespace {

struct Line {
  std::string text;
  int64_t number;
  bool operator==(const Line&) const = default;
};

[[noreturn]] void fail(const char* what, int64_t line) {
  std::fprintf(stderr, "%s (line %lld)\n", what, static_cast<long long>(line));
  std::abort();
}

// Lines 2.. that hold more than blanks, tabs and CR, a last line without a
// line feed included.
std::vector<Line> reference_lines(std::string_view text) {
  std::vector<Line> out;
  int64_t number = 1;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    if (number > 1 && line.find_first_not_of(" \t\r") != std::string_view::npos)
      out.push_back({std::string(line), number});
    ++number;
    begin = end + 1;
  }
  return out;
}

std::vector<Line> split(std::string_view text, const uint8_t* pieces, size_t take_max) {
  ocean::InputSplitter splitter;
  std::vector<Line> out;
  std::vector<ocean::InputLine> taken;
  auto take = [&] {
    splitter.take(take_max, taken);
    for (const ocean::InputLine& l : taken) out.push_back({std::string(l.text), l.number});
  };
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    const size_t n = std::min<size_t>(1 + pieces[k % 4] % 97, text.size() - at);
    splitter.feed(text.substr(at, n));
    at += n;
    take();
  }
  splitter.finish();
  while (splitter.available() > 0) take();
  return out;
}

bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

void items_of(const ocean::Observation& o, float* items) {
  const float head[6] = {o.solar_zenith, o.solar_azimuth, o.view_zenith, o.view_azimuth, o.wind_u, o.wind_v};
  std::memcpy(items, head, sizeof head);
  std::memcpy(items + 6, o.reflectance.data(), sizeof(float) * 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t take_max = 1 + data[4] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::vector<Line> lines = split(text, data, take_max);
  if (lines != reference_lines(text)) fail("lines differ from a plain split", 0);

  // Parsed as the batch parses them, up to the first line that does not read.
  std::vector<float> values;
  ocean::batch::LineError error;
  for (const Line& l : lines) {
    ocean::Observation obs;
    if (!ocean::batch::parse_line(ocean::InputLine{l.text, l.number}, obs, error)) {
      const std::string m = ocean::batch::describe(error, "in.txt");
      if (m.find('\n') != std::string::npos || error.line != l.number) fail("diagnostic", l.number);
      break;
    }
    float items[13];
    items_of(obs, items);
    values.insert(values.end(), items, items + 13);
  }

  // The public parser: the same observations, or the same first failure.
  try {
    const std::vector<ocean::Observation> api = ocean::parse_observations(text);
    if (error.kind != ocean::batch::LineError::none || api.size() * 13 != values.size()) fail("API reads more", 0);
    for (size_t k = 0; k < api.size(); ++k) {
      float items[13];
      items_of(api[k], items);
      if (!same_bits(items, values.data() + 13 * k, 13)) fail("API values differ", lines[k].number);
    }
  } catch (const ocean::InputError& e) {
    const bool bad_token = error.kind == ocean::batch::LineError::bad_token;
    const bool kind_same = (e.kind() == ocean::InputError::Kind::bad_token) == bad_token;
    if (error.kind == ocean::batch::LineError::none || e.line() != error.line || !kind_same ||
        (bad_token && e.token() != error.token))
      fail("API fails otherwise", e.line());
  }
  return 0;
}
