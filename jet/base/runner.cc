#include "jet/base/runner.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace jet::runner_internal {
namespace {

// One thread of the runner and the job handed to it.
struct Worker {
  std::thread thread;
  std::condition_variable wake;
  std::unique_ptr<Job> job;  // set while the worker has a job to run
  bool stop = false;         // set to end a parked worker
};

class Runner {
 public:
  void Start(std::unique_ptr<Job> job);
  // At process exit: ends the parked threads and joins them, and every
  // thread that has ended; a thread still running a job ends after it
  // (and is not waited for: a job may be what is ending the process).
  void Stop();
  // In a child made by fork(): none of the threads exists there, so all
  // are forgotten (kept, not destroyed: a std::thread destroyed unjoined
  // ends the process), and the mutex taken before the fork is released.
  void ForgetAfterFork();
  std::mutex& mutex() { return mu_; }
  void SetIdleTime(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_time_ = t;
  }

 private:
  void Loop(Worker* w);
  // Moves `w` from the live workers to those to be joined. Under mu_.
  void Retire(Worker* w);

  std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> live_;
  std::vector<Worker*> idle_;                     // parked, the last parked last
  std::vector<std::unique_ptr<Worker>> retired_;  // ended or ending, to be joined
  std::vector<std::unique_ptr<Worker>> forgotten_;
  bool stopped_ = false;
  std::chrono::milliseconds idle_time_ = kParkedIdleTime;
};

void Runner::Start(std::unique_ptr<Job> job) {
  std::vector<std::unique_ptr<Worker>> ended;
  std::unique_lock<std::mutex> lock(mu_);
  ended.swap(retired_);
  if (!idle_.empty()) {
    // The thread parked last: its stack and heap cache are the warmest.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lock.unlock();
    w->wake.notify_one();
  } else {
    // Started under the lock, so that the thread cannot retire itself
    // before its std::thread is in place for whoever joins it.
    auto w = std::make_unique<Worker>();
    w->job = std::move(job);
    Worker* raw = w.get();
    live_.push_back(std::move(w));
    try {
      raw->thread = std::thread([this, raw] { Loop(raw); });
    } catch (...) {
      live_.pop_back();
      retired_.swap(ended);
      throw;
    }
    lock.unlock();
  }
  for (std::unique_ptr<Worker>& w : ended) w->thread.join();
}

// Sets the signal and wakes its waiter, letting go of `s` while the waiter
// cannot yet have let go of its own share.
void Tell(std::shared_ptr<Signal> s) noexcept {
  // Alone with it: nobody waits (the task let go first).
  if (s.use_count() == 1) return;
  // The waiter holds its share until it has seen `done` under the lock,
  // so this share may go while the lock is held, and the signal then lives
  // until the waiter is done with it.
  Signal* signal = s.get();
  std::lock_guard<std::mutex> lock(signal->mu);
  signal->done = true;
  signal->done_cv.notify_all();
  s.reset();
}

void Runner::Loop(Worker* w) {
  std::unique_ptr<Job> job;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    job = std::move(w->job);
    lock.unlock();
    job->Run();
    lock.lock();
    // Parked before the waiter hears of the result, so that a job launched
    // as soon as this one is waited for finds this thread idle.
    const bool park = !stopped_ && idle_.size() < kMaxParkedThreads;
    if (park)
      idle_.push_back(w);
    else
      Retire(w);
    lock.unlock();
    std::shared_ptr<Signal> done = job->Release();
    job.reset();
    Tell(std::move(done));
    if (!park) return;
    lock.lock();
    if (!w->wake.wait_for(lock, idle_time_, [w] { return w->job || w->stop; })) {
      // Idle too long: the thread ends, and its heap caches go back with it.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      Retire(w);
      return;
    }
    if (!w->job) return;  // retired by Stop()
  }
}

void Runner::Retire(Worker* w) {
  auto it = std::find_if(live_.begin(), live_.end(), [w](const std::unique_ptr<Worker>& p) { return p.get() == w; });
  retired_.push_back(std::move(*it));
  live_.erase(it);
}

void Runner::Stop() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (Worker* w : idle_) {
      w->stop = true;
      w->wake.notify_one();
      Retire(w);
    }
    idle_.clear();
    ended.swap(retired_);
  }
  // None of these is the calling thread: a job that ends the process runs
  // on a thread neither parked nor retired.
  for (std::unique_ptr<Worker>& w : ended) w->thread.join();
}

void Runner::ForgetAfterFork() {
  for (auto* list : {&live_, &retired_})
    for (std::unique_ptr<Worker>& w : *list) forgotten_.push_back(std::move(w));
  live_.clear();
  retired_.clear();
  idle_.clear();
  mu_.unlock();
}

Runner& TheRunner() {
  // Never destroyed: a thread ending after the process's last destructor
  // ran, or a job launched by a destructor of static storage, still finds
  // it whole. Its threads are ended at exit, once the statics made after
  // it are gone.
  static Runner* runner = [] {
    auto* r = new Runner;
    std::atexit([] { TheRunner().Stop(); });
    pthread_atfork([] { TheRunner().mutex().lock(); }, [] { TheRunner().mutex().unlock(); },
                   [] { TheRunner().ForgetAfterFork(); });
    return r;
  }();
  return *runner;
}

}  // namespace

void Start(std::unique_ptr<Job> job) { TheRunner().Start(std::move(job)); }

}  // namespace jet::runner_internal

namespace jet {

void SetParkedIdleTime(std::chrono::milliseconds t) { runner_internal::TheRunner().SetIdleTime(t); }

}  // namespace jet
