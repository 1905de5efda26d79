// The table reader on damaged and truncated table files. A generated file
// (small-mode or big-mode, in one of several spellings, made once at start)
// is edited as the input says, written alone into a scratch directory and
// loaded: the load must end in a one-line diagnostic, and a file cut at a
// line end must be reported as ending before the next line.
//
// Input: byte 0 the file (bit 0: big-mode; bits 1-2: spelling) and the edit
// (bits 3-4: overwrite, insert, cut [and append], delete), bytes 1-4 the offset
// (a fraction of the file, little-endian), the rest the edit's bytes (for a
// delete, its first byte is the count).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "lut/read_look.h"
#include "lut/tables.h"
#include "tablegen.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory and the generated file texts, [big][spelling].
struct Files {
  std::string dir = (fs::temp_directory_path() / "ocean_fuzz_tables_XXXXXX").string();
  std::string text[2][4];
  Files() {
    if (!mkdtemp(dir.data())) std::abort();
    tablegen::FormatOptions spelling[4];
    spelling[1].crlf = spelling[1].implied_decimals = true;
    spelling[2].exponents = spelling[2].inner_blanks = true;
    spelling[3] = tablegen::all_forms();
    for (int big = 0; big < 2; ++big)
      for (int k = 0; k < 4; ++k) text[big][k] = tablegen::table_file_text(big != 0, 1, 1, spelling[k]);
  }
  ~Files() { fs::remove_all(dir); }
};

const Files& files() {
  static const Files f;
  return f;
}

void write_file(const std::string& path, const std::string& content) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out || std::fwrite(content.data(), 1, content.size(), out) != content.size() || std::fclose(out) != 0)
    std::abort();
}

int count_lines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

// The fixed inputs are made before the first run (and not timed with it).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  files();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const Files& f = files();
  const bool big = data[0] & 1;
  const int spelling = (data[0] >> 1) & 3;
  const int edit = (data[0] >> 3) & 3;
  uint32_t fraction;
  std::memcpy(&fraction, data + 1, 4);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::string text = f.text[big][spelling];
  const size_t at = static_cast<size_t>(static_cast<uint64_t>(fraction) * text.size() >> 32);
  bool cut_at_line_end = false;
  switch (edit) {
    case 0: text.replace(at, bytes.size(), bytes); break;
    case 1: text.insert(at, bytes); break;
    case 2:
      // Cut alone: at the start of the line; with bytes: anywhere, then the bytes.
      text.resize(bytes.empty() && at > 0 ? text.rfind('\n', at - 1) + 1 : at);
      cut_at_line_end = bytes.empty();
      text.append(bytes);
      break;
    case 3: text.erase(at, bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0])); break;
  }

  // The file alone: the other files are missing, so the load reads this one
  // and then stops at the next file (or, for a big-mode file, at the missing
  // first small-mode file, the big-mode files being read alongside).
  const std::string name = ocean::table_file_name(big, 1);
  write_file(f.dir + "/" + name, text);
  ocean::TablesPtr t = ocean::allocate_tables();
  const ocean::LoadStatus s = ocean::read_look(*t, f.dir);
  if (s.ok || s.message.empty() || s.message.find('\n') != std::string::npos) {
    std::fprintf(stderr, "not a one-line diagnostic: ok %d \"%s\"\n", s.ok, s.message.c_str());
    std::abort();
  }
  if (edit == 0 && bytes.empty() && !big && (s.kind != ocean::LoadStatus::missing ||
                                             s.file.find(ocean::table_file_name(false, 2)) == std::string::npos)) {
    std::fprintf(stderr, "a whole file: \"%s\"\n", s.message.c_str());
    std::abort();
  }
  if (cut_at_line_end && !big && spelling == 0) {
    // The plain spelling has no lines beyond those read.
    const int lines = count_lines(text);
    if (s.kind != ocean::LoadStatus::end_of_file || s.line != lines + 1 || s.file.find(name) == std::string::npos) {
      std::fprintf(stderr, "cut after line %d: \"%s\"\n", lines, s.message.c_str());
      std::abort();
    }
  }
  return 0;
}
