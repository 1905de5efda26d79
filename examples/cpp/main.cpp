// Retrieves every observation of a file on all cores and prints the result
// lines, as ocean_retrieval writes them.
//
//   consumer TABLE_DIR OBSERVATIONS
#include <ocean_retrieval/ocean_retrieval.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TABLE_DIR OBSERVATIONS\n", argv[0]);
    return 2;
  }
  try {
    const auto tables = ocean::load_tables(argv[1]);
    const std::vector<ocean::Observation> observations = ocean::read_observations(argv[2]);
    std::vector<ocean::Result> results(observations.size());
    ocean::retrieve_many(*tables, observations, results);

    std::printf("%s\n", std::string(ocean::result_header()).c_str());
    for (const ocean::Result& r : results) std::printf("%s\n", ocean::format_result_line(r).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
  return 0;
}
