#include "jet/base/runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jet/base/error.h"

namespace jet {
namespace {

using namespace std::chrono_literals;

// Holds up to `n` jobs until all of them have arrived, so that they are
// known to run at once; false when they did not all arrive in time (the
// runner did not give each a thread), instead of waiting forever.
class Gate {
 public:
  explicit Gate(size_t n) : left_(n) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--left_ == 0) all_.notify_all();
    return all_.wait_for(lock, 20s, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  size_t left_;
};

// Which test's jobs a thread last ran; a thread started fresh has none.
thread_local int ran_for = 0;

TEST(Runner, ResultsAndFailuresReachTheirWaiter) {
  EXPECT_EQ(Launch([] { return std::string(5000, 'x'); }).get(), std::string(5000, 'x'));
  EXPECT_EQ(*Launch([] { return std::make_unique<int>(7); }).get(), 7);  // move-only results
  Task<int> corrupt = Launch([]() -> int { throw Error(ErrorCode::kCorrupt, "bad page"); });
  try {
    corrupt.get();
    ADD_FAILURE() << "no failure raised";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    EXPECT_STREQ(e.what(), "bad page");
  }
  EXPECT_FALSE(corrupt.valid());
  // Each failure stays with its own job among jobs run at once.
  std::vector<Task<void>> tasks;
  for (int k = 0; k < 16; ++k)
    tasks.push_back(Launch([k] {
      if (k % 3 == 0) throw std::runtime_error(std::to_string(k));
    }));
  for (int k = 0; k < 16; ++k) {
    if (k % 3 == 0) {
      try {
        tasks[k].get();
        ADD_FAILURE() << k;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::to_string(k));
      }
    } else {
      EXPECT_NO_THROW(tasks[k].get()) << k;
    }
  }
}

// A task left without get(), by a scope ended early or by a task assigned
// another, waits for its job: the job's references to the scope's locals
// stay good until it ends. Its failure goes with it.
TEST(Runner, ATaskWaitsForItsJobBeforeItGoes) {
  std::atomic<int> done{0};
  {
    Task<void> slow = Launch([&] {
      std::this_thread::sleep_for(50ms);
      done = 1;
      throw std::runtime_error("dropped");
    });
  }
  EXPECT_EQ(done.load(), 1);
  Task<void> t = Launch([&] {
    std::this_thread::sleep_for(50ms);
    done = 2;
  });
  t = Launch([] {});
  EXPECT_EQ(done.load(), 2);
  t.get();
  // What the job captured is gone once its waiter goes on.
  auto held = std::make_shared<int>(1);
  Launch([held] {}).get();
  EXPECT_EQ(held.use_count(), 1);
}

// Jobs that launch jobs and wait for them, all of them held until every
// one runs: each gets a thread, whatever the depth; a pool of a fixed
// size would leave some queued behind their waiting parents.
TEST(Runner, NestedJobsEachGetAThread) {
  constexpr size_t kParents = 6, kChildren = 12;
  Gate gate(kParents * (kChildren + 1));
  std::atomic<size_t> arrived{0};
  auto arrive = [&] {
    if (gate.Arrive()) ++arrived;
  };
  std::vector<Task<void>> parents;
  for (size_t p = 0; p < kParents; ++p)
    parents.push_back(Launch([&] {
      std::vector<Task<void>> children;
      for (size_t c = 0; c < kChildren; ++c) children.push_back(Launch(arrive));
      arrive();
      for (Task<void>& t : children) t.get();
    }));
  for (Task<void>& t : parents) t.get();
  EXPECT_EQ(arrived.load(), kParents * (kChildren + 1));
}

// A job launched once another is waited for runs on that one's thread;
// after a burst, at most kMaxParkedThreads threads wait for the next one.
TEST(Runner, ParkedThreadsAreReused) {
  SetParkedIdleTime(std::chrono::hours(1));  // none ends by waiting here
  Launch([] { ran_for = 1; }).get();
  EXPECT_EQ(Launch([] { return ran_for; }).get(), 1);

  // Every job of a round runs at once, so each has a thread of its own,
  // the parked ones first.
  auto round = [](size_t n, int mark) {
    Gate gate(n);
    std::atomic<size_t> reused{0}, arrived{0};
    std::vector<Task<void>> tasks;
    for (size_t k = 0; k < n; ++k)
      tasks.push_back(Launch([&] {
        if (ran_for == mark) ++reused;
        ran_for = mark;
        if (gate.Arrive()) ++arrived;
      }));
    for (Task<void>& t : tasks) t.get();
    EXPECT_EQ(arrived.load(), n);
    return reused.load();
  };
  round(kMaxParkedThreads + 8, 2);
  EXPECT_EQ(round(kMaxParkedThreads + 8, 2), kMaxParkedThreads);
  EXPECT_EQ(round(8, 3), 0u);
  EXPECT_EQ(round(8, 3), 8u);
}

// A thread parked longer than its idle time has ended: the next job runs
// on another one.
TEST(Runner, IdleThreadsEnd) {
  SetParkedIdleTime(1ms);
  Launch([] { ran_for = 9; }).get();
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(Launch([] { return ran_for; }).get(), 9);
  SetParkedIdleTime(kParkedIdleTime);
}

// Runs `body` in a child process and returns how it ended: its exit code,
// or -1 when it did not exit within 20 s (it is killed then) or was
// killed by a signal.
int InChild(void (*body)()) {
  pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    body();
    ::_exit(3);  // the body did not end the process
  }
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The process ends cleanly with threads parked, with a job still running
// (it is not waited for), and from within a job; and a child made by
// fork(), where none of the parent's parked threads exists, still runs
// jobs.
TEST(Runner, ProcessesEndCleanly) {
  // Threads parked here before each fork.
  std::vector<Task<void>> warm;
  for (int k = 0; k < 4; ++k) warm.push_back(Launch([] { std::this_thread::sleep_for(10ms); }));
  warm.clear();
  const struct {
    const char* name;
    void (*body)();
  } cases[] = {
      {"jobs in the forked child, then exit",
       [] {
         std::vector<Task<int>> tasks;
         for (int k = 0; k < 8; ++k) tasks.push_back(Launch([k] { return Launch([k] { return k; }).get(); }));
         int sum = 0;
         for (Task<int>& t : tasks) sum += t.get();
         std::exit(sum == 28 ? 0 : 4);
       }},
      {"exit with a job still running",
       [] {
         Launch([] {}).get();
         static auto* sleeper = new Task<void>(Launch([] { std::this_thread::sleep_for(1h); }));
         (void)sleeper;
         std::exit(0);
       }},
      {"exit from within a job",
       [] {
         Launch([] { std::exit(0); }).get();
         std::exit(5);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(InChild(c.body), 0) << c.name;
}

}  // namespace
}  // namespace jet
