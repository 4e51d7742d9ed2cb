// Threads for the engine's parallel steps, kept parked between jobs.
//
// A compaction or a repair runs hundreds of short parallel steps. Starting
// a thread for each one costs more than the step itself often does: its
// stack is mapped, guarded and faulted in, and unmapped again once it ends
// (with a TLB shootdown on every core that ran the process), and the heap
// cache it filled is flushed. Launch() hands a job to a thread that has
// finished an earlier one and waits parked, and starts a thread only when
// none is idle. It never queues a job behind another one, so a job may
// launch jobs of its own and wait for them, to any depth, without the
// deadlock a pool of a fixed size would risk: each job behaves as if it had
// a thread of its own. At most kMaxParkedThreads threads stay parked; one
// that finds that many idle already ends instead, and so does one that has
// waited kParkedIdleTime for a job: a thread that ends hands the memory its
// heap caches hold back, which one parked for the rest of the operation
// would keep from every other thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace jet {

// Threads kept parked at most: the busiest stages of a compaction and of a
// repair (the checks, with their helpers) run about 30 jobs at once.
constexpr size_t kMaxParkedThreads = 32;
// Long enough for the jobs of one stage, launched again and again, to find
// the threads of the last round; short enough that the threads of a stage
// that has ended do not last into the next one.
constexpr std::chrono::milliseconds kParkedIdleTime{5};

// Sets how long a thread stays parked without a job (kParkedIdleTime
// unless set), for the threads that park from now on.
void SetParkedIdleTime(std::chrono::milliseconds t);

namespace runner_internal {

// What a task waits on: set once its job has ended.
struct Signal {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // under mu
};

// A job run once by a runner thread.
class Job {
 public:
  virtual ~Job() = default;
  // Runs the job and keeps its result or failure, without handing it over.
  virtual void Run() noexcept = 0;
  // Gives up the job's share of what its task waits on. The runner then
  // destroys the job and only then tells the task: nothing of the
  // job is left once the waiter goes on, not even in a child the waiter
  // forks at once, where the runner's threads are gone.
  virtual std::shared_ptr<Signal> Release() noexcept = 0;
};

// What a job hands its task: shared by the two, since either may be the
// last to let go of it.
template <typename T>
struct Outcome : Signal {
  // Written by the job before `done` is set, read by the task after.
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  std::exception_ptr failure;
};

template <typename T, typename F>
class JobOf final : public Job {
 public:
  explicit JobOf(F&& f) : fn_(std::move(f)), outcome_(std::make_shared<Outcome<T>>()) {}
  const std::shared_ptr<Outcome<T>>& outcome() const { return outcome_; }
  void Run() noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn_)();
        outcome_->value.emplace();
      } else {
        outcome_->value.emplace((*fn_)());
      }
    } catch (...) {
      outcome_->failure = std::current_exception();
    }
    // What the job captured goes before its waiter is released, so that
    // nothing of it outlives what it refers to.
    fn_.reset();
  }
  std::shared_ptr<Signal> Release() noexcept override { return std::move(outcome_); }

 private:
  std::optional<F> fn_;
  std::shared_ptr<Outcome<T>> outcome_;
};

// Runs `job` on an idle parked thread, or on a new one when none is idle;
// raises std::system_error when no thread can be started.
void Start(std::unique_ptr<Job> job);

}  // namespace runner_internal

// A launched job: get() waits for it and returns its result or raises its
// failure. A task that is destroyed, or assigned another, while its job
// still runs waits for the job first, so that a job never outlives the
// locals it refers to, whichever way the scope that launched it is left.
template <typename T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      wait();
      outcome_ = std::move(other.outcome_);
    }
    return *this;
  }
  ~Task() { wait(); }

  // Whether the task holds a job whose result has not been taken.
  bool valid() const noexcept { return outcome_ != nullptr; }
  void wait() const noexcept {
    if (!outcome_) return;
    std::unique_lock<std::mutex> lock(outcome_->mu);
    outcome_->done_cv.wait(lock, [&] { return outcome_->done; });
  }
  // Waits for the job; its result, or its failure raised. The task is then
  // empty. The result and the failure are moved out, so that the thread
  // that takes them is the one that ends them.
  T get() {
    wait();
    std::shared_ptr<runner_internal::Outcome<T>> o = std::move(outcome_);
    if (o->failure) std::rethrow_exception(std::exchange(o->failure, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*o->value);
  }

 private:
  template <typename F>
  friend auto Launch(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>>;
  explicit Task(std::shared_ptr<runner_internal::Outcome<T>> o) : outcome_(std::move(o)) {}

  std::shared_ptr<runner_internal::Outcome<T>> outcome_;
};

// Runs `f()` as a job of its own (see the top of this file); raises
// std::system_error when no thread can be started for it.
template <typename F>
auto Launch(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto job = std::make_unique<runner_internal::JobOf<T, std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(f)));
  std::shared_ptr<runner_internal::Outcome<T>> outcome = job->outcome();
  runner_internal::Start(std::move(job));  // when it raises, no task waits for the job
  return Task<T>(std::move(outcome));
}

}  // namespace jet
