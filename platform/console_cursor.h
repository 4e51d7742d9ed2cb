// The console's busy cursor: an activity line on a terminal.
//
// While a non-default cursor is set, and only when the output is a
// terminal, the display keeps one line up to date about ten times a second:
// a spinner, the time elapsed since the cursor was set, and the latest
// progress report ("pages 120/900 (13%)" and the current table). Setting
// the default cursor stops the updates and erases the line. When the output
// is not a terminal nothing at all is written, so logs and pipes stay clean.
//
// The updates come from a thread of the display's own, started when the
// wait cursor is set and joined when it is reset (or the display is
// destroyed); the rest of the program stays single-threaded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/screen.h"

namespace platform {

class ConsoleCursorDisplay : public CursorDisplay {
 public:
  // Writes to file descriptor `fd`; `is_terminal` says whether it is a
  // terminal (ForStderr() asks the system).
  ConsoleCursorDisplay(int fd, bool is_terminal);
  ~ConsoleCursorDisplay() override;
  static std::shared_ptr<ConsoleCursorDisplay> ForStderr();

  void CursorChanged(TCursor cursor) override;
  void Progress(const ProgressInfo& progress) override;

  // The activity line for the given moment (without the leading erase).
  static std::string FormatLine(int tick, std::chrono::milliseconds elapsed, const ProgressInfo& progress,
                                bool have_progress);

 private:
  void Run();
  void Stop();
  void Write(const std::string& s);

  const int fd_;
  const bool is_terminal_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool have_progress_ = false;
  ProgressInfo progress_;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

}  // namespace platform
