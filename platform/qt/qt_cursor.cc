/*
 * Brings cursor changes and progress reports from whichever thread makes them to Qt's GUI thread.
 * Both cross as queued calls on receiver_; a cursor change made on the GUI thread itself skips the
 * queue. The cursor side keeps just pushed_, with which Apply holds at most one entry on Qt's
 * override stack, while mu_ guards the report slot that Progress fills and Deliver reads.
 */
#include "platform/qt/qt_cursor.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QThread>

namespace platform::qt {

namespace {

bool OnGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

}  // namespace

QtCursorDisplay::QtCursorDisplay() : receiver_(std::make_unique<QObject>()) {}

QtCursorDisplay::~QtCursorDisplay() {
  if (pushed_) QGuiApplication::restoreOverrideCursor();
}

Qt::CursorShape QtCursorDisplay::ShapeFor(TCursor cursor) {
  if (cursor == kDefaultCursor) return Qt::ArrowCursor;
  if (cursor == kDatabaseWaitCursor) return Qt::BusyCursor;
  return Qt::WaitCursor;
}

void QtCursorDisplay::CursorChanged(TCursor cursor) {
  if (OnGuiThread()) {
    Apply(cursor);
  } else {
    QMetaObject::invokeMethod(
        receiver_.get(), [this, cursor] { Apply(cursor); }, Qt::QueuedConnection);
  }
}

void QtCursorDisplay::Apply(TCursor cursor) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  if (cursor == kDefaultCursor) {
    if (pushed_) QGuiApplication::restoreOverrideCursor();
    pushed_ = false;
  } else if (pushed_) {
    QGuiApplication::changeOverrideCursor(QCursor(ShapeFor(cursor)));
  } else {
    QGuiApplication::setOverrideCursor(QCursor(ShapeFor(cursor)));
    pushed_ = true;
  }
}

void QtCursorDisplay::Progress(const ProgressInfo& progress) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    latest_ = progress;
    // The call already queued will pick up this newer report: 50 reports made before the GUI
    // thread turns lead to one ShowProgress, with the 50th.
    if (posted_) return;
    posted_ = true;
  }
  QMetaObject::invokeMethod(
      receiver_.get(), [this] { Deliver(); }, Qt::QueuedConnection);
}

void QtCursorDisplay::Deliver() {
  ProgressInfo p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    p = latest_;
    // Reset under the same lock that copied the report, so a later report queues a call of its
    // own.
    posted_ = false;
  }
  if (view_) view_->ShowProgress(p);
}

void QtCursorDisplay::SetProgressView(ProgressView* view) { view_ = view; }

QtCursorScope::QtCursorScope()
    : display_(std::make_shared<QtCursorDisplay>()), previous_(Screen().SetDisplay(display_)) {}

QtCursorScope::~QtCursorScope() { Screen().SetDisplay(previous_); }

}  // namespace platform::qt
