// The screen's cursor as Qt shows it, and the engine's progress in a view
// the application registers.
//
// QtCursorDisplay is a platform::CursorDisplay (platform/screen.h). A
// non-default cursor pushes one override cursor onto QGuiApplication's
// stack (a second one changes it in place, it never stacks a second
// entry); the default cursor pops it again, so whatever the application
// had below comes back. -17, the database-wait cursor, is Qt::BusyCursor
// (the arrow with a busy sign): while the engine works the window stays
// usable (its Cancel button in particular, see engine_thread.h), and
// Qt::WaitCursor would tell the user that it is not. Other ids show
// Qt::WaitCursor. The cursor is changed on the GUI thread: a change asked
// for on another thread is queued to it, in order.
//
// Progress reports may come from any thread (the engine reports from its
// own). The latest one is kept and handed to the registered ProgressView
// on the GUI thread; reports that arrive faster than the GUI thread takes
// them are merged (the view sees the newest), so the engine never waits
// for the window.
//
// Create, install (Screen().SetDisplay), register views and destroy it on
// the GUI thread, when no engine work is running; destroying it restores
// the cursor it pushed.
#pragma once

#include <QObject>
#include <memory>
#include <mutex>

#include "platform/screen.h"

namespace platform::qt {

// What shows the engine's progress: a window's progress bar.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // On the GUI thread.
  virtual void ShowProgress(const ProgressInfo& progress) = 0;
};

class QtCursorDisplay : public CursorDisplay {
 public:
  QtCursorDisplay();
  ~QtCursorDisplay() override;

  void CursorChanged(TCursor cursor) override;
  void Progress(const ProgressInfo& progress) override;

  // The view that gets progress reports (nullptr: none). Not owned; it
  // must stay until it is replaced or the display goes.
  void SetProgressView(ProgressView* view);
  // Whether this display holds an override cursor right now.
  bool Overriding() const { return pushed_; }

  // The shape shown for a cursor id (Qt::ArrowCursor for the default).
  static Qt::CursorShape ShapeFor(TCursor cursor);

 private:
  void Apply(TCursor cursor);
  void Deliver();

  // Queued calls go through this object, so none runs after the display
  // has gone.
  std::unique_ptr<QObject> receiver_;
  bool pushed_ = false;
  ProgressView* view_ = nullptr;
  std::mutex mu_;
  ProgressInfo latest_;
  bool posted_ = false;
};

// Installs a QtCursorDisplay on Screen() for its lifetime and puts back the
// display that was there before.
class QtCursorScope {
 public:
  QtCursorScope();
  ~QtCursorScope();
  QtCursorScope(const QtCursorScope&) = delete;
  QtCursorScope& operator=(const QtCursorScope&) = delete;
  QtCursorDisplay& display() { return *display_; }

 private:
  std::shared_ptr<QtCursorDisplay> display_;
  std::shared_ptr<CursorDisplay> previous_;
};

}  // namespace platform::qt
