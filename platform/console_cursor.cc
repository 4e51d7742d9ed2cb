/*
 * Animates a status line while a busy cursor is set. CursorChanged starts a drawing thread for a
 * non-default cursor and stops it for the default one, while Progress only stores a report for the
 * thread to pick up. The mutex guards the state both threads use. Stop, which the destructor also
 * runs, joins the thread before it erases the line, so no late frame can follow.
 */
#include "platform/console_cursor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {
constexpr char kSpinner[] = "|/-\\";
// Returns to the first column, then erases to the end of the line, so a shorter line leaves no
// remains of a longer one.
constexpr char kEraseLine[] = "\r\x1b[K";
constexpr std::chrono::milliseconds kInterval(100);
}  // namespace

ConsoleCursorDisplay::ConsoleCursorDisplay(int fd, bool is_terminal) : fd_(fd), is_terminal_(is_terminal) {}

ConsoleCursorDisplay::~ConsoleCursorDisplay() { Stop(); }

std::shared_ptr<ConsoleCursorDisplay> ConsoleCursorDisplay::ForStderr() {
  return std::make_shared<ConsoleCursorDisplay>(STDERR_FILENO, isatty(STDERR_FILENO) == 1);
}

std::string ConsoleCursorDisplay::FormatLine(int tick, std::chrono::milliseconds elapsed, const ProgressInfo& progress,
                                             bool have_progress) {
  char buf[64];
  long long ms = elapsed.count();
  // Digits are cut off, not rounded: 12345 ms gives "12.3s", and 83000 ms gives "1:23".
  if (ms < 60000)
    std::snprintf(buf, sizeof buf, "%c %lld.%llds", kSpinner[tick % 4], ms / 1000, (ms % 1000) / 100);
  else
    std::snprintf(buf, sizeof buf, "%c %lld:%02lld", kSpinner[tick % 4], ms / 60000, (ms / 1000) % 60);
  std::string line = buf;
  if (have_progress) {
    // A total of zero shows the count alone, which also avoids dividing by zero.
    if (progress.total > 0) {
      std::snprintf(buf, sizeof buf, "  pages %llu/%llu (%llu%%)", static_cast<unsigned long long>(progress.done),
                    static_cast<unsigned long long>(progress.total),
                    static_cast<unsigned long long>(progress.done * 100 / progress.total));
    } else {
      std::snprintf(buf, sizeof buf, "  pages %llu", static_cast<unsigned long long>(progress.done));
    }
    line += buf;
    if (!progress.current.empty()) line += "  " + progress.current;
  }
  return line;
}

void ConsoleCursorDisplay::Write(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a display that cannot be written is not worth failing for
    off += static_cast<size_t>(n);
  }
}

void ConsoleCursorDisplay::CursorChanged(TCursor cursor) {
  if (!is_terminal_) return;
  if (cursor == kDefaultCursor) {
    Stop();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A second busy cursor keeps the running thread and its start time. Assigning to a thread that
  // is still joinable would end the program.
  if (busy_) return;
  busy_ = true;
  have_progress_ = false;
  start_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Run(); });
}

void ConsoleCursorDisplay::Progress(const ProgressInfo& progress) {
  std::lock_guard<std::mutex> lock(mu_);
  progress_ = progress;
  have_progress_ = true;  // drawn at the next tick: reports may come per page
}

void ConsoleCursorDisplay::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  int tick = 0;
  while (busy_) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    std::string line = kEraseLine + FormatLine(tick++, elapsed, progress_, have_progress_);
    // Writing happens without the lock, so a slow terminal doesn't hold up Progress.
    lock.unlock();
    Write(line);
    lock.lock();
    cv_.wait_for(lock, kInterval);
  }
}

void ConsoleCursorDisplay::Stop() {
  // The thread is moved out and joined after the lock is released. Run needs the mutex to see that
  // busy_ is false, so joining under the lock would deadlock.
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!busy_) return;
    busy_ = false;
    t = std::move(thread_);
    cv_.notify_all();
  }
  t.join();
  Write(kEraseLine);
}

}  // namespace platform
