/*
 * Wraps the library's throwing line reader so that a bad input line comes back as a false return
 * and a filled LineError, which describe turns into a message.
 */
#include "batch/lines.h"

namespace ocean::batch {

bool parse_line(const InputLine& line, Observation& obs, LineError& error) {
  try {
    obs = ocean::parse_observation_line(line.text);
    return true;
  } catch (const InputError& e) {
    // The line is read on its own, without a number, so its place in the input comes from
    // line.number. obs keeps its old value.
    error.kind = e.kind() == InputError::Kind::too_few ? LineError::too_few : LineError::bad_token;
    error.line = line.number;
    error.token = e.token();
    error.reason = e.what();
    return false;
  }
}

std::string describe(const LineError& error, const std::string& input_name) {
  std::string m = input_name;
  m.append(": line ").append(std::to_string(error.line)).append(": ");
  m.append(error.kind == LineError::none ? "no error" : error.reason);
  return m;
}

}  // namespace ocean::batch
