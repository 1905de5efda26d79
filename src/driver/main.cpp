// ocean_retrieval: retrieves the aerosol over the ocean from the one
// observation in ocean_input.csv, with the lookup tables of the working
// directory, and writes ocean_retrieval.csv. No arguments, no environment.
// Exit status 0 for a completed run, 2 when a file error stops it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "driver/observation.h"
#include "driver/result_file.h"
#include "driver/result_format.h"
#include "driver/retrieval.h"
#include "lut/read_look.h"
#include "lut/tables.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "ocean_retrieval: %s\n", message.c_str());
  std::exit(2);
}

int run() {
  using namespace ocean;
  std::string message;

  ResultFile result_file;
  if (!result_file.open("ocean_retrieval.csv", message)) fail(message);
  // Opening wrote nothing; a result file that is the input (through a link)
  // is refused before the input could be overwritten.
  if (result_file.is_same_file("ocean_input.csv"))
    fail("ocean_retrieval.csv: is the input file ocean_input.csv (the same file through a link); not overwritten");

  TablesPtr tables = allocate_tables();
  LoadStatus load = read_look(*tables, ".");
  if (!load.ok) fail(load.message);

  ObservationRecord obs;
  if (!read_observation_file("ocean_input.csv", obs, message)) fail(message);

  auto ctx = std::make_unique<RunContext>();
  retrieve(*tables, obs, *ctx);
  if (ctx->console_message) {
    std::puts(kLowSignalMessage);
    std::fflush(stdout);
  }

  std::string content;
  content.reserve(kResultHeader.size() + 1 + 115 + 1);
  content.append(kResultHeader).append("\n");
  content.append(format_result_line(result_record(*ctx))).append("\n");
  if (!result_file.write_and_close(content, message)) fail(message);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
}
