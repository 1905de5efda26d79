/*
 * Checks how parse_command_line sorts an argument list into a run with its options, a request for
 * help, or an error with its exact message. Both tests call it through parse(), which puts a
 * program name in front, so the case tables hold just what a user types after that name.
 */
#include "batch/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ocean::batch {
namespace {

// args is a copy, so the insert leaves the caller's case as it was. Unlike the argv of main, the
// array has no null pointer after its last element: the parser has to go by the count.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "ocean_retrieval_batch");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(BatchCommandLine, OptionsAnywhereInBothSpellings) {
  struct Case {
    std::vector<const char*> args;
    std::string tables, input, output;
    int threads;
    bool all;
  };
  // Threads of 0 stands for an option not given, since 0 itself is refused on the command line.
  // "--tables=t=2" is cut at its first "=" alone, "--" turns what follows into file names, and a
  // repeated option keeps its last value.
  const Case cases[] = {
      {{"in", "out"}, ".", "in", "out", 0, false},
      {{"--tables", "t", "--threads", "3", "in", "out"}, "t", "in", "out", 3, false},
      {{"in", "--tables=t=2", "out", "--threads=1024", "--all-quantities"}, "t=2", "in", "out", 1024, true},
      {{"-", "-"}, ".", "-", "-", 0, false},
      {{"--threads", "2", "--", "--tables", "-h"}, ".", "--tables", "-h", 2, false},
      {{"--tables", "a", "--tables", "b", "in", "out"}, "b", "in", "out", 0, false},
  };
  for (const Case& c : cases) {
    const CommandLine l = parse(c.args);
    ASSERT_EQ(l.kind, CommandLine::run) << l.message;
    EXPECT_EQ(l.options.tables, c.tables);
    EXPECT_EQ(l.options.input, c.input);
    EXPECT_EQ(l.options.output, c.output);
    EXPECT_EQ(l.options.threads, c.threads);
    EXPECT_EQ(l.options.all_quantities, c.all);
  }
}

TEST(BatchCommandLine, HelpAndUsageErrors) {
  // Help wins over the unknown option after it and over the lack of an OUTPUT.
  EXPECT_EQ(parse({"in", "--help", "--bogus"}).kind, CommandLine::help);
  EXPECT_EQ(parse({"-h"}).kind, CommandLine::help);
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  const Case cases[] = {
      {{"in"}, "INPUT and OUTPUT are needed"},
      {{"a", "b", "c"}, "more than two files given"},
      {{"--bogus", "in", "out"}, "unknown option '--bogus'"},
      {{"--all-quantities=1", "in", "out"}, "unknown option '--all-quantities=1'"},
      {{"in", "out", "--tables"}, "option --tables needs a value"},
      {{"--tables=", "in", "out"}, "option --tables needs a directory"},
      {{"--threads", "0", "in", "out"}, "option --threads needs a whole number from 1 to 1024, not '0'"},
      {{"--threads=1025", "in", "out"}, "option --threads needs a whole number from 1 to 1024, not '1025'"},
      {{"--threads", " 2", "in", "out"}, "option --threads needs a whole number from 1 to 1024, not ' 2'"},
      {{"--threads=2x", "in", "out"}, "option --threads needs a whole number from 1 to 1024, not '2x'"},
  };
  for (const Case& c : cases) {
    const CommandLine l = parse(c.args);
    EXPECT_EQ(l.kind, CommandLine::error) << c.message;
    EXPECT_EQ(l.message, c.message);
  }
}

}  // namespace
}  // namespace ocean::batch
