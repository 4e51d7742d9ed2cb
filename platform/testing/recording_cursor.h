// A cursor display for tests: records every cursor change and progress
// report. Installed on Screen() for its lifetime; the display that was
// there before comes back when it is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/screen.h"

namespace platform::testing {

class RecordingCursor {
 public:
  RecordingCursor();
  ~RecordingCursor();
  RecordingCursor(const RecordingCursor&) = delete;
  RecordingCursor& operator=(const RecordingCursor&) = delete;

  std::vector<TCursor> Changes() const;
  std::vector<ProgressInfo> Progress() const;

 private:
  class Display;
  std::shared_ptr<Display> display_;
  std::shared_ptr<CursorDisplay> previous_;
};

}  // namespace platform::testing
