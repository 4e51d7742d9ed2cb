// The destination file of a compaction and the thread that writes it.
//
// The file is created exclusively and removed again unless the compaction
// completes (Keep). Pages are gathered into runs of consecutive pages and
// each run is written with one call (a few runs are open at a time: a
// table's data pages and its long-value pages grow side by side). The
// calls are made by a thread of the Output's own, in the order the runs
// are handed over (a few are queued at most), so that the copy goes on
// while the file takes them; a failed write therefore surfaces at a later
// WritePage or at Flush(), always before the file is read back.
//
// WritePage, Flush, Finish, Keep and Abandon are called from one thread
// at a time (Finish may run on another thread than the copy, once the copy
// has flushed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/cancel.h"
#include "jet/base/env.h"
#include "jet/base/runner.h"
#include "jet/format/format.h"

namespace jet::compaction {

class Output {
 public:
  // Creates `path` exclusively (kAlreadyExists when anything is there).
  Output(Env* env, std::string path, const Format& f);
  ~Output() { Abandon(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Checked before every page is taken.
  void SetCancel(const CancelFlag* cancel) { cancel_ = cancel; }

  // Hands over page `n` (exactly one page long). Raises the error of an
  // earlier failed write.
  void WritePage(uint32_t n, const Bytes& page);
  uint64_t written() const { return written_; }
  // Writes every page still gathered, the runs in the order they were
  // started (so the page handed in last, page 0, is still written last),
  // and waits until the file has taken every one. Raises the error of a
  // failed write.
  void Flush();
  // Flush, then fsync and close the file.
  void Finish();
  // The file stays when the Output goes.
  void Keep() { kept_ = true; }
  // Removes the file; never throws (a failure to remove is reported by the
  // caller's error, which is already on its way).
  void Abandon() noexcept;

 private:
  static constexpr uint32_t kRunPages = 64;
  static constexpr size_t kMaxQueued = 4;
  struct Run {
    uint32_t first = 0, count = 0;
    uint64_t started = 0;
    Bytes bytes;
  };
  struct Queued {
    uint32_t first = 0, count = 0;
    Bytes bytes;
  };
  // Hands the run to the writer thread (waiting while kMaxQueued runs are
  // queued) and gives the run an empty buffer. Raises the error of an
  // earlier failed write; the run is dropped then (the file is abandoned).
  void WriteRun(Run& r);
  // The writer thread's loop.
  void WriteQueued();
  void StopWriter() noexcept;

  Env* env_;
  const CancelFlag* cancel_ = nullptr;
  std::string path_;
  const Format& format_;
  std::unique_ptr<WritableFile> file_;
  Run runs_[4];
  uint64_t runs_started_ = 0;
  uint64_t written_ = 0;
  bool kept_ = false;
  bool removed_ = false;
  // Shared with the writer thread, under mu_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::vector<Bytes> spare_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failed_;
  Task<void> writer_;
};

}  // namespace jet::compaction
