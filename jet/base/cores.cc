/*
 * Derives thread counts from the calling thread's affinity mask.
 */
#include "jet/base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace jet {

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// A cap of 0 becomes 1, because clamp is undefined when its upper bound is below the lower.
size_t WorkerThreads(size_t cap) { return std::clamp<size_t>(UsableCores(), 1, std::max<size_t>(cap, 1)); }

}  // namespace jet
