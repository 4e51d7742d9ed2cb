// Helpers for tests that drive Qt windows and modal dialogs.
#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>
#include <functional>

namespace platform::qt::testing {

// Processes events until `done` holds or `ms` have passed; whether it held.
bool WaitUntil(const std::function<bool()>& done, int ms = 20000);

// Runs `act` on the modal dialog of type T as soon as one is shown (call
// it before the code that opens the dialog and waits in it). Returns a
// flag that tells afterwards whether `act` ran.
std::shared_ptr<bool> WhenModal(const char* class_name, std::function<void(QWidget*)> act, int ms = 20000);
template <class T>
std::shared_ptr<bool> WhenModal(std::function<void(T*)> act, int ms = 20000) {
  return WhenModal(
      T::staticMetaObject.className(), [act](QWidget* w) { act(static_cast<T*>(w)); }, ms);
}

// Saves a picture of `widget` as build/<kind>/screenshots/<name>.png
// (MDBCARE_BUILD_DIR) and returns the file's path, empty when it could not.
QString SaveScreenshot(QWidget* widget, const QString& name);

}  // namespace platform::qt::testing
