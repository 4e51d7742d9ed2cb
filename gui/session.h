// What mdbcare-gui sets up around its window: the Qt dialogs for the
// component, the Qt busy cursor with the window as its progress view, and
// the engine beside the event loop. One at a time, on the GUI thread, after
// the QApplication.
#pragma once

#include <memory>

#include "gui/gui_engine.h"
#include "gui/main_window.h"
#include "platform/dialogs.h"
#include "platform/qt/qt_cursor.h"

namespace mdbcare::gui {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MainWindow& window() { return *window_; }
  GuiEngine& engine() { return engine_; }

 private:
  std::shared_ptr<platform::DialogService> previous_dialogs_;
  platform::qt::QtCursorScope cursor_;
  GuiEngine engine_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace mdbcare::gui
