/*
 * Keeps the cursor id and the installed display behind one mutex and forwards each cursor change
 * or progress report to that display, if there is one.
 */
#include "platform/screen.h"

namespace platform {

TCursor TScreen::Cursor() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cursor_;
}

void TScreen::SetCursor(TCursor cursor) {
  std::shared_ptr<CursorDisplay> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cursor_ = cursor;
    // The copied pointer keeps the display alive through the call below, even if SetDisplay
    // replaces it on another thread meanwhile.
    d = display_;
  }
  if (d) d->CursorChanged(cursor);
}

void TScreen::ReportProgress(uint64_t done, uint64_t total, const std::string& current) {
  ReportProgress(ProgressInfo{done, total, current});
}

void TScreen::ReportProgress(const ProgressInfo& progress) {
  std::shared_ptr<CursorDisplay> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d = display_;
  }
  if (d) d->Progress(progress);
}

std::shared_ptr<CursorDisplay> TScreen::SetDisplay(std::shared_ptr<CursorDisplay> display) {
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(display, display_);
  return display;
}

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

}  // namespace platform
