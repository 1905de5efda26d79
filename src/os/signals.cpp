#include "os/signals.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace ocean {

namespace {

// Kept as a plain character array for the handler, which may call only
// async-signal-safe functions.
char armed_path[4096];
volatile std::sig_atomic_t armed = 0;

extern "C" void on_ending_signal(int sig) {
  if (armed) ::unlink(armed_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void remove_on_ending_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_ending_signal);
}

bool arm_removal_on_signal(const std::string& path) {
  if (path.size() >= sizeof armed_path) return false;
  armed = 0;
  std::memcpy(armed_path, path.c_str(), path.size() + 1);
  armed = 1;
  return true;
}

bool disarm_removal_on_signal() {
  const bool was = armed != 0;
  armed = 0;
  return was;
}

}  // namespace ocean
