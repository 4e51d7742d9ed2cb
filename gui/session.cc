/*
 * Installs the Qt dialogs before the window is built, and undoes the setup in reverse.
 */
#include "gui/session.h"

#include "platform/qt/qt_dialogs.h"

namespace mdbcare::gui {

Session::Session()
    : previous_dialogs_(platform::SetDialogService(std::make_shared<platform::qt::QtDialogs>())),
      window_(std::make_unique<MainWindow>(engine_)) {
  cursor_.display().SetProgressView(window_.get());
}

Session::~Session() {
  // Cleared first, since the display was given a raw pointer to the window.
  cursor_.display().SetProgressView(nullptr);
  window_.reset();
  platform::SetDialogService(previous_dialogs_);
}

}  // namespace mdbcare::gui
