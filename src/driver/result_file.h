// The result file: opened at the start of a run without being emptied,
// written once at the end and cut after what was written.
#pragma once

#include <string>
#include <string_view>

#include "os/file.h"

namespace ocean {

class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Opens (creating when missing, not emptying) path for writing. On failure
  // returns false with a one-line diagnostic naming the file in message.
  bool open(const std::string& path, std::string& message);

  // Whether path names the open file itself (the same device and inode,
  // whatever links lead there). False when path does not exist.
  bool is_same_file(const std::string& path) const;

  // Writes content from the start of the file, cuts the file after it and
  // closes it. On any failure (write, cut or close) returns false with a
  // diagnostic in message.
  bool write_and_close(std::string_view content, std::string& message);

 private:
  File file_;
  std::string path_;
};

}  // namespace ocean
