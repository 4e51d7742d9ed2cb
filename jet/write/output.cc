/*
 * Buffers pages in up to four runs of consecutive numbers and passes each run through a short
 * queue to a writer task, which puts it at its offset in the destination file. The runs belong to
 * the calling thread; the queue, spare buffers, flags and first write error are shared under one
 * mutex. Finishing drains the queue, stops the task and closes the file, while abandoning stops
 * the task and removes the file unless it was kept.
 */
#include "jet/write/output.h"

#include <utility>

#include "jet/base/error.h"
#include "jet/base/runner.h"

namespace jet::compaction {

Output::Output(Env* env, std::string path, const Format& f) : env_(env), path_(std::move(path)), format_(f) {
  file_ = env_->CreateExclusive(path_);
  try {
    writer_ = Launch([this] { WriteQueued(); });
  } catch (...) {
    Abandon();  // no destructor runs for an object not made
    throw;
  }
}

void Output::WritePage(uint32_t n, const Bytes& page) {
  if (cancel_) cancel_->Check();
  if (page.size() != format_.page_size) throw Error(ErrorCode::kInternal, "page of the wrong size");
  Run* run = nullptr;
  // A run starting at 10 with 3 pages takes page 13.
  for (Run& r : runs_)
    if (r.count > 0 && r.first + r.count == n) run = &r;
  if (!run) {
    // A new run in an empty slot, else in place of the oldest.
    Run* oldest = &runs_[0];
    for (Run& r : runs_) {
      if (r.count == 0) {
        oldest = &r;
        break;
      }
      if (r.started < oldest->started) oldest = &r;
    }
    WriteRun(*oldest);
    run = oldest;
    run->first = n;
    run->started = ++runs_started_;
  }
  // The run's buffer takes a whole run at once (a spare one keeps its
  // capacity), so appending a page is one copy.
  run->bytes.reserve(size_t{kRunPages} * format_.page_size);
  run->bytes.insert(run->bytes.end(), page.begin(), page.end());
  ++run->count;
  ++written_;
  if (run->count == kRunPages) WriteRun(*run);
}

void Output::Flush() {
  for (;;) {
    Run* oldest = nullptr;
    for (Run& r : runs_)
      if (r.count > 0 && (!oldest || r.started < oldest->started)) oldest = &r;
    if (!oldest) break;
    WriteRun(*oldest);
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The queue can be empty while the last run is still being written, hence busy_.
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  if (failed_) std::rethrow_exception(failed_);
}

void Output::Finish() {
  Flush();
  StopWriter();
  file_->Sync();
  file_->Close();
  file_.reset();
}

void Output::Abandon() noexcept {
  StopWriter();
  if (kept_ || removed_) return;
  removed_ = true;
  file_.reset();
  try {
    env_->RemoveFile(path_);
  } catch (...) {
  }
}

void Output::WriteRun(Run& r) {
  if (r.count == 0) return;
  const uint32_t count = r.count;
  // Cleared before the wait can throw, so a later Flush does not hand this run over again.
  r.count = 0;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < kMaxQueued || failed_; });
  if (failed_) std::rethrow_exception(failed_);
  queue_.push_back(Queued{r.first, count, std::move(r.bytes)});
  r.bytes.clear();
  if (!spare_.empty()) {
    r.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

void Output::WriteQueued() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || stop_; });
    // A stop ends the loop once the queue is empty, so runs already queued are still taken.
    if (queue_.empty()) return;
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // After a failure, runs are taken and dropped, which lets waiting callers go on and see the
    // error.
    if (!failed_) {
      // Unlocked while writing, so the caller can queue more.
      lock.unlock();
      std::exception_ptr failure;
      try {
        file_->Write(uint64_t{q.first} * format_.page_size, q.bytes.data(), size_t{q.count} * format_.page_size);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) failed_ = failure;
    }
    busy_ = false;
    q.bytes.clear();
    spare_.push_back(std::move(q.bytes));
    changed_.notify_all();
  }
}

void Output::StopWriter() noexcept {
  if (!writer_.valid()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  writer_.wait();
}

}  // namespace jet::compaction
