// How many threads an operation should run: the cores this process may run
// on, not the cores the machine has. A run pinned with `taskset` or held to
// a few cores by a container gets that many workers, not one per core of
// the machine, which would only make its threads take turns.
#pragma once

#include <cstddef>

namespace jet {

// Cores the calling thread may be scheduled on (its affinity mask), or the
// machine's core count when that cannot be read; at least 1.
size_t UsableCores();

// UsableCores() held to [1, cap]: the engine's worker pools stop gaining
// past about 8 threads, where reads of one file start to queue.
size_t WorkerThreads(size_t cap = 8);

}  // namespace jet
