#include "jet/base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace jet {
namespace {

// A thread pinned to one core sees one usable core, and the worker count
// follows it; the machine's own count would start idle threads there.
TEST(CoresTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
    if (CPU_ISSET(c, &all)) first = c;
  ASSERT_GE(first, 0);
  size_t seen = 0, workers = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = UsableCores();
    workers = WorkerThreads(8);
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(UsableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  EXPECT_LE(WorkerThreads(2), 2u);
  EXPECT_GE(WorkerThreads(0), 1u);
}

}  // namespace
}  // namespace jet
