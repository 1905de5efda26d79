// Writing the table files: built and written side by side, each
// under a temporary name renamed into place.
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "blocks.h"
#include "lut/read_look.h"
#include "model.h"
#include "os/file.h"
#include "os/parallel.h"
#include "tablegen.h"

namespace tablegen {

FormatOptions all_forms() {
  FormatOptions f;
  f.implied_decimals = f.exponents = f.inner_blanks = f.crlf = f.noisy_skipped = f.extra_lines = f.decoys = true;
  return f;
}

// Builds the text under a temporary name in the same directory, so path keeps its old content
// until the rename succeeds.
bool replace_file(const std::string& path, const std::string& text, std::string& message) {
  const std::string tmp = path + ".tmp";
  ocean::File f = ocean::File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!f.is_open()) {
    message = "cannot create " + tmp + ": " + ocean::error_text(errno);
    return false;
  }
  // close() is checked as well, since a write error may surface only there.
  if (!f.write_all(text) || !f.close()) {
    // The message is built before remove_path(), which could change errno.
    message = "cannot write " + tmp + ": " + ocean::error_text(errno);
    ocean::remove_path(tmp);
    return false;
  }
  if (!ocean::rename_path(tmp, path)) {
    message = "cannot rename " + tmp + " to " + path + ": " + ocean::error_text(errno);
    ocean::remove_path(tmp);
    return false;
  }
  return true;
}

std::string table_file_text(bool big, int iws, uint32_t seed, const FormatOptions& format) {
  // iws - 1 indexes the wind tables, so it is checked before any work is done.
  if (iws < 1 || iws > kNws) throw std::out_of_range("wind index");
  const auto m = std::make_unique<Model>(build_model(seed));
  return file_text(*m, big, iws, seed, format);
}

bool write_table_files(const std::string& dir, uint32_t seed, const FormatOptions& format, std::string& message) {
  const auto m = std::make_unique<Model>(build_model(seed));
  // The eight files are independent: build and write them in parallel.
  struct Job {
    // Each task writes its result into its own Job, so no lock is needed.
    bool big;
    int iws;
    bool ok = true;
    std::string message;
  };
  std::vector<Job> jobs;
  for (int big = 0; big < 2; ++big)
    for (int iws = 1; iws <= kNws; ++iws) jobs.push_back(Job{big == 1, iws, true, std::string()});
  auto run = [&](Job& j) {
    // Catches failures here, such as a wrong line count, so that they reach the caller as a
    // message and do not leave the task.
    try {
      const std::string text = file_text(*m, j.big, j.iws, seed, format);
      j.ok = replace_file(dir + "/" + ocean::table_file_name(j.big, j.iws), text, j.message);
    } catch (const std::exception& e) {
      j.ok = false;
      j.message = e.what();
    }
  };
  ocean::parallel_for(jobs.size(), 0, [&](size_t i, int) { run(jobs[i]); });
  // Reports the first failure in job order, small-mode files first, not the earliest in time;
  // files already renamed stay in place.
  for (const auto& j : jobs)
    if (!j.ok) {
      message = j.message;
      return false;
    }
  return true;
}

bool write_observation_file(const std::string& path, uint32_t seed, std::string& message) {
  return replace_file(path, observation_text(seed), message);
}

}  // namespace tablegen
