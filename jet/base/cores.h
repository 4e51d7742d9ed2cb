// How many threads an operation should run: the cores this process may run
// on, not the cores the machine has. A run pinned with `taskset` or held to
// a few cores by a container gets that many workers, not one per core of
// the machine, which would only make its threads take turns. And a way to
// run a number of independent jobs on that many threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include "jet/base/runner.h"

namespace jet {

// Cores the calling thread may be scheduled on (its affinity mask), or the
// machine's core count when that cannot be read; at least 1.
size_t UsableCores();

// UsableCores() held to [1, cap]: the engine's worker pools stop gaining
// past about 8 threads, where reads of one file start to queue.
size_t WorkerThreads(size_t cap = 8);

// Runs job(k, w) for every k in [0, n) on up to `threads` threads, each
// taking the next k; w in [0, threads) names the thread running it, for
// state of its own per thread. The failure of each job is kept at its k,
// not raised. The threads are the runner's (runner.h).
template <typename Job>
std::vector<std::exception_ptr> ForEachOnThreads(size_t n, size_t threads, const Job& job) {
  std::vector<std::exception_ptr> failed(n);
  std::atomic<size_t> next{0};
  auto work = [&](size_t w) {
    for (size_t k; (k = next.fetch_add(1)) < n;) {
      try {
        job(k, w);
      } catch (...) {
        failed[k] = std::current_exception();
      }
    }
  };
  std::vector<Task<void>> pool;
  for (size_t i = 1; i < std::min(n, threads); ++i) pool.push_back(Launch([&work, i] { work(i); }));
  work(0);
  for (Task<void>& t : pool) t.wait();
  return failed;
}

}  // namespace jet
