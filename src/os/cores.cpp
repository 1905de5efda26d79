/*
 * Prefers the affinity mask's count; if that call fails or counts nothing, takes the thread
 * library's figure, or 1.
 */
#include "os/cores.h"

#include <sched.h>

#include <thread>

namespace ocean {

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace ocean
