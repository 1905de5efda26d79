// Where the batch program writes its results.
//
// OUTPUT "-" is standard output. A symbolic link is followed to the file it
// names, through any chain of links. An existing file that is not a regular
// file (a device, a FIFO, a socket) is opened and written directly. A
// regular file, or a name where nothing exists yet, is written to a
// temporary file beside it, named after it, that is renamed onto it when the
// run succeeds and removed when it fails; a temporary file of the same
// OUTPUT left by a process that no longer exists (a run killed with
// SIGKILL) is removed on the way. OUTPUT that is the input file itself, by
// any path or link, is refused before anything is written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "os/file.h"

namespace ocean::batch {

// The name of the temporary file for OUTPUT file name `name` (without
// directory) in a run of process pid: ".NAME.ocean_retrieval_batch-tmp.PID".
std::string temporary_name(std::string_view name, long pid);

// The process id in `entry` when it is the name of a temporary file for
// `name`, else -1.
long temporary_pid(std::string_view entry, std::string_view name);

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Prepares OUTPUT path (as given on the command line; "-" for standard
  // output; display_name names it in diagnostics) for a run reading the
  // file of input_stat (input_name in diagnostics). On failure returns false
  // with a diagnostic in message and leaves nothing behind.
  bool open(const std::string& path, const std::string& display_name, const struct stat& input_stat,
            const std::string& input_name, std::string& message);

  // Writes all of data; on failure returns false with a diagnostic.
  bool write(std::string_view data, std::string& message);

  // Ends a successful run: the data is flushed to the file and the
  // temporary file renamed onto its target. Standard output is left open.
  bool finish(std::string& message);

  // Ends a failed run: the temporary file, if any, is removed.
  void discard();

 private:
  bool open_temporary(const std::string& target, std::string& message);

  File file_;
  bool own_fd_ = false;        // file_ is closed by this object (not standard output)
  bool temporary_ = false;     // file_ is the temporary file, renamed onto target_ at the end
  std::string temporary_path_;
  std::string target_;         // the file that receives the output, links followed
  std::string display_name_;
};

}  // namespace ocean::batch
