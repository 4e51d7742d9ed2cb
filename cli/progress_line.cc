/*
 * Draws and erases a one-line progress display from two sides. Reports update the state under mu_,
 * while a drawing thread wakes at intervals, formats a snapshot of that state and writes it under
 * out_mu_. A generation counter links the two locks, so a line formatted before an operation ended
 * cannot appear after it. Finish closes the last stage, stops the thread and erases the line; the
 * destructor calls it too, and a second call does nothing.
 */
#include "cli/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace mdbcare::cli {

namespace {
constexpr char kEraseLine[] = "\r\x1b[K";
constexpr std::chrono::milliseconds kInterval(100);
constexpr std::chrono::milliseconds kTimeLeftAfter(2000);

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

ProgressLine::ProgressLine(Settings settings) : settings_(std::move(settings)) {
  start_ = stage_start_ = std::chrono::steady_clock::now();
  // Started in the constructor's body, when every member is initialized, including those declared
  // after thread_ that Run uses.
  if (settings_.terminal) thread_ = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() { Finish(); }

std::string ProgressLine::TimeLeft(double fraction, std::chrono::milliseconds elapsed) {
  if (elapsed <= kTimeLeftAfter || fraction <= 0 || fraction >= 1) return "";
  // Assumes the rest goes at the average speed so far: 600 s at 0.1 gives 600 * 0.9 / 0.1 = 5400
  // s, shown as 90 min. Both units round up, so the estimate never reads as zero.
  const double left = static_cast<double>(elapsed.count()) / 1000.0 * (1 - fraction) / fraction;
  char buf[48];
  if (left < 90)
    std::snprintf(buf, sizeof buf, "about %.0f s left", std::max(1.0, std::ceil(left)));
  else
    std::snprintf(buf, sizeof buf, "about %.0f min left", std::ceil(left / 60));
  return buf;
}

std::string ProgressLine::FormatLine(const std::string& label, const std::string& stage, double fraction,
                                     const std::string& table, std::chrono::milliseconds elapsed) {
  std::string line = label.empty() ? "" : label + ": ";
  line += stage.empty() ? "working" : stage;
  char buf[16];
  // Rounded down, so 0.999 shows as 99 % and 100 % appears only when the work is complete.
  std::snprintf(buf, sizeof buf, " %3d %%", static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100)));
  line += buf;
  if (!table.empty()) line += "  " + (table.size() > 30 ? table.substr(0, 29) + "~" : table);
  std::string left = TimeLeft(fraction, elapsed);
  if (!left.empty()) line += "  (" + left + ")";
  return line;
}

void ProgressLine::Write(const std::string& s) const {
  size_t off = 0;
  while (off < s.size()) {
    // write may take only part of the text, so the loop goes on from the first unwritten byte.
    ssize_t n = ::write(settings_.fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a display that cannot be written is not worth failing for
    off += static_cast<size_t>(n);
  }
}

// Reads the stage fields without locking; its callers hold mu_.
std::string ProgressLine::EndStage(std::chrono::steady_clock::time_point now) const {
  if (!settings_.verbose || stage_.empty()) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-16s %.3f s\n", stage_.c_str(), Seconds(now - stage_start_));
  return buf;
}

void ProgressLine::Show(const std::string& lines) {
  std::lock_guard<std::mutex> out(out_mu_);
  // With no line drawn and empty text nothing is written at all, which keeps a pipe clean.
  if (drawn_) Write(kEraseLine);
  drawn_ = false;
  Write(lines);
}

void ProgressLine::CursorChanged(platform::TCursor cursor) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    const bool busy = cursor != platform::kDefaultCursor;
    if (busy == busy_) return;
    busy_ = busy;
    cv_.notify_all();
    if (busy) return;
    // One engine operation is over; whatever the program prints next (a
    // message, a result) starts on a clean line.
    operations_done_ = std::min(operations_done_ + 1, settings_.operations);
    // An operation that ended without reporting its full share still counts as done: after the
    // first of two, the fraction is at least 0.5.
    fraction_ = std::max(fraction_, static_cast<double>(operations_done_) / settings_.operations);
    // Must come before Show. A drawing thread already inside out_mu_ finishes its line, which Show
    // then erases; one that comes later sees the new number and skips its line.
    ++generation_;
  }
  Show("");
}

void ProgressLine::Progress(const platform::ProgressInfo& p) {
  std::string stage_line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    if (!p.stage.empty() && p.stage != stage_) {
      auto now = std::chrono::steady_clock::now();
      stage_line = EndStage(now);
      stage_ = p.stage;
      stage_start_ = now;
    }
    table_ = p.current;
    // A negative fraction updates the stage and table only.
    if (p.fraction >= 0) {
      // In the second of two operations a report of 0.1 becomes (1 + 0.1) / 2 = 0.55. A lower,
      // late report is dropped by the max below.
      const double f = (operations_done_ + std::min(p.fraction, 1.0)) / settings_.operations;
      fraction_ = std::max(fraction_, std::min(f, 1.0));
    }
  }
  if (!stage_line.empty()) Show(stage_line);
}

double ProgressLine::fraction() {
  std::lock_guard<std::mutex> lock(mu_);
  return fraction_;
}

void ProgressLine::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (busy_) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
      const std::string line = kEraseLine + FormatLine(settings_.label, stage_, fraction_, table_, elapsed);
      const uint64_t generation = generation_;
      // Written without the state's lock, so that a terminal that does not
      // take output never holds up the engine's reports; a line whose
      // operation has ended meanwhile is not drawn.
      lock.unlock();
      {
        std::lock_guard<std::mutex> out(out_mu_);
        if (generation == generation_.load()) {
          Write(line);
          drawn_ = true;
        }
      }
      lock.lock();
      // A stop signalled while the lock was released would be missed by the wait below, so it is
      // checked again here.
      if (stop_) break;
    }
    cv_.wait_for(lock, kInterval);
  }
}

void ProgressLine::Finish() {
  std::thread t;
  std::string last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    auto now = std::chrono::steady_clock::now();
    last = EndStage(now);
    if (settings_.verbose && !stage_.empty()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%-16s %.3f s\n", "total", Seconds(now - start_));
      last += buf;
    }
    finished_ = true;
    stop_ = true;
    ++generation_;
    t = std::move(thread_);
    cv_.notify_all();
  }
  // Joined after mu_ is released, because Run needs that lock to see stop_ and leave.
  if (t.joinable()) t.join();
  Show(last);
}

}  // namespace mdbcare::cli
