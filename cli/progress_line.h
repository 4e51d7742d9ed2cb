// The progress of one run on the terminal, and the stage times of -v.
//
// Installed as the screen's cursor display for the run of one file, it
// keeps one line on stderr up to date while the engine works: the file, the
// stage ("copying"), the share of the whole run done (it only goes up and
// reaches 100 % at the end), the table being copied, and the time left
// once the run has lasted over two seconds. A run may be made of several
// engine operations (repair, then compact): each is one equal part of the
// line's percentage. Only a terminal gets the line; on a pipe nothing is
// written, so scripts see results only.
//
// With `verbose`, each stage is also printed with the time it took
// ("copying          1.234 s"), on a pipe as well, and the run's total at
// the end.
//
// The line is redrawn about ten times a second by a thread of its own; the
// reports themselves come from the engine's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/screen.h"

namespace mdbcare::cli {

class ProgressLine : public platform::CursorDisplay {
 public:
  struct Settings {
    int fd = 2;
    bool terminal = false;  // draw the line
    bool verbose = false;   // print the stages with their times
    std::string label;      // the file, shown before the stage
    int operations = 1;     // engine operations in the run
  };
  explicit ProgressLine(Settings settings);
  ~ProgressLine() override;

  void CursorChanged(platform::TCursor cursor) override;
  void Progress(const platform::ProgressInfo& progress) override;
  // Ends the run: stops and erases the line; with `verbose`, prints the
  // last stage's time and the total.
  void Finish();
  // The share of the whole run done so far, in [0, 1].
  double fraction();

  // The line for the given state (without the leading erase).
  static std::string FormatLine(const std::string& label, const std::string& stage, double fraction,
                                const std::string& table, std::chrono::milliseconds elapsed);
  // "about 12 s left", "about 3 min left"; empty until two seconds have
  // passed or before anything is done.
  static std::string TimeLeft(double fraction, std::chrono::milliseconds elapsed);

 private:
  void Run();
  void Write(const std::string& s) const;
  // The -v line of the stage that ends now ("" without -v).
  std::string EndStage(std::chrono::steady_clock::time_point now) const;
  // Erases the line, if drawn, and writes `lines`.
  void Show(const std::string& lines);

  const Settings settings_;
  std::mutex mu_;  // the state below, up to out_mu_
  std::condition_variable cv_;
  bool busy_ = false, stop_ = false, finished_ = false;
  // Counts the moments the line must go (an operation's end, the run's);
  // a line made before one of them is not drawn after it.
  std::atomic<uint64_t> generation_{0};
  int operations_done_ = 0;
  double fraction_ = 0;  // of the whole run
  std::string stage_, table_;
  std::chrono::steady_clock::time_point start_, stage_start_;
  std::thread thread_;
  std::mutex out_mu_;   // what is written, in order
  bool drawn_ = false;  // the line is on the terminal (under out_mu_)
};

}  // namespace mdbcare::cli
