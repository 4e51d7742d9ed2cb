// Asking a long engine operation to stop before it ends.
//
// A caller that may want to stop a compaction or a repair hands it a
// CancelFlag (CompactOptions::cancel, RepairOptions::cancel) and calls
// Request() from any thread. The operation looks at the flag between the
// pages it writes and between its stages; once it is raised the operation
// stops with Error(kCancelled), removes the file it was writing, and leaves
// the database as it was. A request made after the result has taken the
// database's place has no effect.
#pragma once

#include <atomic>

#include "jet/base/error.h"

namespace jet {

class CancelFlag {
 public:
  void Request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  void Reset() noexcept { requested_.store(false, std::memory_order_relaxed); }
  bool Requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // Raises Error(kCancelled) when a stop has been requested.
  void Check() const {
    if (Requested()) throw Error(ErrorCode::kCancelled, "The operation was cancelled; the database is unchanged.");
  }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace jet
