// The observation reader on arbitrary text: the list reader, the reader of
// an observation text and the reader of an observation file must agree. The
// file is written with a first line of chosen length, so that the rest of the
// text crosses the file reader's read-buffer boundary at a chosen place.
//
// Input: byte 0 the item count of the list (1..16), bytes 1-2 where the
// buffer boundary falls, from the start of line 2; the rest is the text from
// line 2 on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "driver/observation.h"

namespace {

namespace fs = std::filesystem;

// The file reader reads in pieces of this size.
constexpr size_t kReadBuffer = 65536;

// A scratch file, removed at exit.
struct ScratchFile {
  std::string path;
  ScratchFile() : path((fs::temp_directory_path() / "ocean_fuzz_observation_XXXXXX").string()) {
    const int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    close(fd);
  }
  ~ScratchFile() { std::remove(path.c_str()); }
};

const std::string& scratch_file() {
  static const ScratchFile f;
  return f.path;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

bool same_bits(const float* a, const float* b, int n) { return std::memcmp(a, b, sizeof(float) * n) == 0; }

void store(const ocean::ObservationRecord& o, float* items) {
  const float head[6] = {o.mthet0, o.azm0, o.mthet, o.azm, o.ugrd, o.vgrd};
  std::memcpy(items, head, sizeof head);
  std::memcpy(items + 6, o.ref_meas, sizeof o.ref_meas);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int count = 1 + data[0] % 16;
  const size_t boundary = (data[1] | data[2] << 8) % 512;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);

  // The list reader alone: items it does not reach keep their values.
  float items[16];
  for (int k = 0; k < 16; ++k) items[k] = static_cast<float>(-k);
  const ocean::ListStatus list = ocean::read_number_list(rest, 2, items, count);
  if (list.kind == ocean::ListStatus::bad_token && (list.token.empty() || list.line < 2 || list.column < 1))
    fail("bad token without a place", list.token);
  for (int k = count; k < 16; ++k)
    if (items[k] != static_cast<float>(-k)) fail("item beyond the count written", std::to_string(k));

  // The text and the file with line 1 ending `boundary` bytes before the end
  // of the first read buffer (so that line 2 starts there).
  const size_t first_line = kReadBuffer - boundary - 1;
  std::string text(first_line, 'h');
  text += '\n';
  text.append(rest);
  ocean::ObservationRecord from_text, from_file;
  const ocean::ListStatus st = ocean::read_observation_text(text, from_text);

  {
    FILE* out = std::fopen(scratch_file().c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0)
      fail("cannot write", scratch_file());
  }
  std::string message;
  const bool file_ok = ocean::read_observation_file(scratch_file(), from_file, message);
  if (file_ok != (st.kind == ocean::ListStatus::ok)) fail("file and text disagree", message);
  if (!file_ok) {
    if (message.find('\n') != std::string::npos) fail("diagnostic of more than one line", message);
    if (st.kind == ocean::ListStatus::bad_token &&
        message.find(": line " + std::to_string(st.line) + ": '" + ocean::printable(st.token, 40) + "'") ==
            std::string::npos)
      fail("file diagnostic does not name the text's bad token", message);
    return 0;
  }
  float a[13], b[13];
  store(from_text, a);
  store(from_file, b);
  if (!same_bits(a, b, 13)) fail("file and text values differ", message);
  // The first 13 list items are the observation.
  float thirteen[13] = {};
  if (ocean::read_number_list(rest, 2, thirteen, 13).kind != ocean::ListStatus::ok || !same_bits(a, thirteen, 13))
    fail("list and text values differ", "");
  return 0;
}
