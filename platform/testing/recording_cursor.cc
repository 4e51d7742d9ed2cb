/*
 * Swaps a recording display into Screen() and puts the old one back on destruction, so nested
 * recorders must end in reverse order of creation.
 */
#include "platform/testing/recording_cursor.h"

namespace platform::testing {

class RecordingCursor::Display : public CursorDisplay {
 public:
  void CursorChanged(TCursor cursor) override {
    std::lock_guard<std::mutex> lock(mu);
    changes.push_back(cursor);
  }
  void Progress(const ProgressInfo& p) override {
    std::lock_guard<std::mutex> lock(mu);
    progress.push_back(p);
  }
  mutable std::mutex mu;
  std::vector<TCursor> changes;
  std::vector<ProgressInfo> progress;
};

RecordingCursor::RecordingCursor() : display_(std::make_shared<Display>()) {
  previous_ = Screen().SetDisplay(display_);
}

RecordingCursor::~RecordingCursor() { Screen().SetDisplay(previous_); }

std::vector<TCursor> RecordingCursor::Changes() const {
  // Copied under the lock, since reports may come from another thread while the test reads.
  std::lock_guard<std::mutex> lock(display_->mu);
  return display_->changes;
}

std::vector<ProgressInfo> RecordingCursor::Progress() const {
  std::lock_guard<std::mutex> lock(display_->mu);
  return display_->progress;
}

}  // namespace platform::testing
