// The batch program's command line.
#pragma once

#include <string>

namespace ocean::batch {

inline constexpr const char* kUsage =
    "usage: ocean_retrieval_batch [--tables DIR] [--threads N] [--all-quantities] INPUT OUTPUT\n"
    "  --tables DIR      directory of the eight table files (default: the working directory)\n"
    "  --threads N       retrieve on N threads (default: every core available)\n"
    "  --all-quantities  append every other reported quantity of the solution table\n"
    "  INPUT, OUTPUT     files, or - for standard input and standard output\n";

struct Options {
  std::string tables = ".";
  int threads = 0;  // 0: every core
  bool all_quantities = false;
  std::string input, output;
};

// What a command line asks for: a run with its options, the usage text
// (--help, -h), or nothing but a usage error (message, without the usage).
struct CommandLine {
  enum Kind { run, help, error } kind = run;
  Options options;
  std::string message;
};

// Reads argv[1..argc): options before, between or after the two files,
// "--name value" or "--name=value", "--" ending the options, "-" a file.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace ocean::batch
