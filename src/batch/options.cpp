/*
 * Turns the argument list into one CommandLine in a single left-to-right pass. Options are stored
 * as they are met, other arguments are collected as files, and their count is checked only after
 * the loop. The first problem ends the pass with a fresh CommandLine, so options read before it
 * are dropped.
 */
#include "batch/options.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace ocean::batch {

namespace {

CommandLine usage_error(std::string message) {
  CommandLine c;
  c.kind = CommandLine::error;
  c.message = std::move(message);
  return c;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine c;
  Options& o = c.options;
  std::vector<std::string> files;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An empty argument counts as a file name, and this test comes first so that a[0] is never
    // read from an empty view.
    if (options_end || a == "-" || a.empty() || a[0] != '-') {
      files.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      c.kind = CommandLine::help;
      return c;
    }
    if (a == "--all-quantities") {
      o.all_quantities = true;
      continue;
    }
    // Options with a value: "--name value" or "--name=value".
    std::string_view name = a, value;
    bool has_value = false;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name != "--tables" && name != "--threads") return usage_error("unknown option '" + std::string(a) + "'");
    if (!has_value) {
      if (i + 1 >= argc) return usage_error("option " + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: "--tables --threads" makes "--threads"
      // the directory.
      value = argv[++i];
    }
    if (name == "--tables") {
      if (value.empty()) return usage_error("option --tables needs a directory");
      o.tables = std::string(value);
    } else {
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // "8x" parses as 8 but stops before the end, and a number too large for int sets ec; both
      // are refused.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1024)
        return usage_error("option --threads needs a whole number from 1 to 1024, not '" + std::string(value) + "'");
      o.threads = n;
    }
  }
  if (files.size() != 2) return usage_error(files.size() < 2 ? "INPUT and OUTPUT are needed" : "more than two files given");
  o.input = files[0];
  o.output = files[1];
  return c;
}

}  // namespace ocean::batch
