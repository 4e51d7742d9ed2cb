/*
 * Lets a test drive Qt from inside the event loop. One helper polls a condition while pumping
 * events, another arms a timer that fires within a dialog's own nested loop, and the last grabs a
 * widget into a PNG. They need the QApplication to exist first.
 */
#include "platform/qt/testing/qt_testing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>

namespace platform::qt::testing {

bool WaitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  // The condition is tested before the clock, so it gets a last look after the final wait even
  // when the time is up.
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

std::shared_ptr<bool> WhenModal(const char* class_name, std::function<void(QWidget*)> act, int ms) {
  auto ran = std::make_shared<bool>(false);
  auto* timer = new QTimer(qApp);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(timer, &QTimer::timeout, timer, [=] {
    QWidget* w = QApplication::activeModalWidget();
    if (w != nullptr && w->isVisible() && w->inherits(class_name)) {
      // Stopped before the waits below, since they process events and a further tick would run
      // `act` a second time.
      timer->stop();
      timer->deleteLater();
      // Let the dialog finish showing (layout, first paint) first; `act`
      // runs either way and its checks say what is wrong.
      const bool exposed = QTest::qWaitForWindowExposed(w);
      Q_UNUSED(exposed);
      QTest::qWait(50);
      *ran = true;
      act(w);
    } else if (clock->elapsed() > ms) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(20);
  return ran;
}

QString SaveScreenshot(QWidget* widget, const QString& name) {
  const char* build = std::getenv("MDBCARE_BUILD_DIR");
  if (build == nullptr) return {};
  QDir dir(QString::fromLocal8Bit(build));
  if (!dir.mkpath("screenshots")) return {};
  const QString path = dir.filePath("screenshots/" + name + ".png");
  widget->repaint();
  QCoreApplication::processEvents();
  return widget->grab().save(path, "PNG") ? path : QString();
}

}  // namespace platform::qt::testing
