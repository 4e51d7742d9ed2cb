// The busy cursor on QGuiApplication's override stack around the
// component's engine calls, on every path, and engine work beside the
// event loop: the GUI thread keeps turning and takes the progress.
#include "platform/qt/qt_cursor.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "kepUtility/kepUtility.h"
#include "platform/exception.h"
#include "platform/qt/engine_thread.h"
#include "platform/qt/testing/qt_testing.h"
#include "platform/testing/scripted_engine.h"

namespace platform::qt {
namespace {

using platform::testing::ScriptedEngine;
using testing::WaitUntil;

// The shape on top of the override stack; -1 when the stack is empty.
int OverrideShape() {
  QCursor* c = QGuiApplication::overrideCursor();
  return c ? static_cast<int>(c->shape()) : -1;
}

class QtCursorTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(OverrideShape(), -1) << "an override cursor was left behind"; }
};

TEST_F(QtCursorTest, ShapesOfTheCursorIds) {
  EXPECT_EQ(QtCursorDisplay::ShapeFor(kDatabaseWaitCursor), Qt::BusyCursor);
  EXPECT_EQ(QtCursorDisplay::ShapeFor(kDefaultCursor), Qt::ArrowCursor);
  EXPECT_EQ(QtCursorDisplay::ShapeFor(-11), Qt::WaitCursor);
}

// Each way out of an engine operation: the engine returns, reports a
// failure, raises something else, or cannot even be created. The cursor is
// busy while the engine runs and the override is gone afterwards; an
// override of the application's own below it stays.
TEST_F(QtCursorTest, BusyWhileTheEngineWorksAndBackOnEveryPath) {
  enum class Path { kReturns, kOleFailure, kOtherException, kCreationFails };
  for (bool own_override : {false, true}) {
    for (Path path : {Path::kReturns, Path::kOleFailure, Path::kOtherException, Path::kCreationFails}) {
      SCOPED_TRACE(static_cast<int>(path));
      SCOPED_TRACE(own_override ? "over the application's own cursor" : "alone");
      if (own_override) QGuiApplication::setOverrideCursor(QCursor(Qt::CrossCursor));
      const int below = own_override ? int{Qt::CrossCursor} : -1;
      {
        QtCursorScope scope;
        ScriptedEngine engine;
        std::vector<int> seen;
        auto look = [&](const std::vector<std::string>&) { seen.push_back(OverrideShape()); };
        switch (path) {
          case Path::kReturns:
            engine.On("RepairDataBase", look);
            break;
          case Path::kOleFailure:
            engine.On("RepairDataBase", [&](const std::vector<std::string>& a) {
              look(a);
              ScriptedEngine::RaiseOle(0x800A0BF9, "DAO.DBEngine", "damaged")(a);
            });
            break;
          case Path::kOtherException:
            engine.On("RepairDataBase", [&](const std::vector<std::string>& a) {
              look(a);
              throw std::runtime_error("out of memory");
            });
            break;
          case Path::kCreationFails:
            engine.FailCreation([&] {
              seen.push_back(OverrideShape());
              throw std::logic_error("no engine");
            });
            break;
        }
        kepUtility::TkepUtility utility(nullptr);
        switch (path) {
          case Path::kReturns:
            EXPECT_TRUE(utility.Repairmdb("shop.mdb"));
            break;
          case Path::kOleFailure:
            EXPECT_FALSE(utility.Repairmdb("shop.mdb"));
            break;
          case Path::kOtherException:
            EXPECT_THROW(utility.Repairmdb("shop.mdb"), std::runtime_error);
            break;
          case Path::kCreationFails:
            EXPECT_THROW(utility.Repairmdb("shop.mdb"), std::logic_error);
            break;
        }
        EXPECT_EQ(seen, std::vector<int>{Qt::BusyCursor});
        EXPECT_FALSE(scope.display().Overriding());
        EXPECT_EQ(OverrideShape(), below);
      }
      EXPECT_EQ(OverrideShape(), below);
      if (own_override) QGuiApplication::restoreOverrideCursor();
    }
  }
}

TEST_F(QtCursorTest, RepairThenCompactIsBusyTwiceWithTheNormalCursorBetween) {
  QtCursorScope scope;
  ScriptedEngine engine;
  std::vector<int> seen;
  engine.On("RepairDataBase", [&](const std::vector<std::string>&) { seen.push_back(OverrideShape()); });
  engine.On("CompactDataBase", [&](const std::vector<std::string>&) { seen.push_back(OverrideShape()); });
  kepUtility::TkepUtility utility(nullptr);
  // No file is written under the temporary name, so the compaction reports
  // false after the engine call; the cursor is what is looked at here.
  EXPECT_FALSE(utility.Compactmdb("shop.mdb"));
  EXPECT_EQ(OverrideShape(), -1);
  EXPECT_TRUE(utility.Repairmdb("shop.mdb"));
  EXPECT_EQ(seen, (std::vector<int>{Qt::BusyCursor, Qt::BusyCursor}));
}

TEST_F(QtCursorTest, ACursorSetOnAnotherThreadIsShownOnTheGuiThreadInOrder) {
  QtCursorScope scope;
  std::thread([] {
    Screen().SetCursor(kDatabaseWaitCursor);
    Screen().SetCursor(kDefaultCursor);
    Screen().SetCursor(kDatabaseWaitCursor);
  }).join();
  EXPECT_EQ(OverrideShape(), -1);  // queued, not yet applied
  EXPECT_TRUE(WaitUntil([] { return OverrideShape() == Qt::BusyCursor; }));
  Screen().SetCursor(kDefaultCursor);
  EXPECT_EQ(OverrideShape(), -1);
}

class RecordingView : public ProgressView {
 public:
  void ShowProgress(const ProgressInfo& p) override {
    EXPECT_EQ(QThread::currentThread(), qApp->thread());
    last = p;
    ++shown;
  }
  ProgressInfo last;
  std::atomic<int> shown{0};
};

// Work beside the event loop: timers of the GUI thread keep firing while
// it runs, its progress reaches the view on the GUI thread before it ends,
// and what it raises comes out of the call.
TEST_F(QtCursorTest, WorkBesideTheEventLoopKeepsTheGuiThreadTurning) {
  QtCursorScope scope;
  RecordingView view;
  scope.display().SetProgressView(&view);
  std::atomic<int> ticks{0};
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  std::thread::id worker;
  RunBesideEventLoop([&] {
    worker = std::this_thread::get_id();
    for (uint64_t i = 1; i <= 50; ++i) Screen().ReportProgress(i, 50, "Orders");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ticks < 5 || view.last.done != 50) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(view.last.done, 50u);
  EXPECT_EQ(view.last.total, 50u);
  EXPECT_EQ(view.last.current, "Orders");
  EXPECT_GE(view.shown, 1);
  EXPECT_LE(view.shown, 50);  // merged when they come faster than shown
  EXPECT_THROW(RunBesideEventLoop([] { throw std::runtime_error("disk"); }), std::runtime_error);
  scope.display().SetProgressView(nullptr);
}

// The component's call through an engine registered beside the event
// loop: synchronous for the component, on a worker for the engine, with
// the cursor busy on the GUI thread meanwhile and the engine's failure
// recorded as the GUI thread's last error.
TEST_F(QtCursorTest, TheComponentsCallRunsOnAWorkerAndStaysSynchronous) {
  QtCursorScope scope;
  std::atomic<bool> on_gui{true};
  std::atomic<int> shape{-2};
  struct Engine : IDispatch {
    std::atomic<bool>* on_gui;
    std::atomic<int>* shape;
    void Invoke(const std::string& name, DispatchKind, std::vector<Variant>&, Variant*) override {
      *on_gui = QThread::currentThread() == qApp->thread();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      QMetaObject::invokeMethod(
          qApp, [s = shape] { *s = OverrideShape(); }, Qt::BlockingQueuedConnection);
      if (name == "RepairDataBase") throw EOleException(0x800A0BF9, "DAO.DBEngine", "damaged");
    }
  };
  RegisterEngineBesideEventLoop("DAO.DBEngine", [&] {
    auto e = MakeDispatch<Engine>();
    static_cast<Engine*>(e.get())->on_gui = &on_gui;
    static_cast<Engine*>(e.get())->shape = &shape;
    return e;
  });
  kepUtility::TkepUtility utility(nullptr);
  ClearLastOleError();
  EXPECT_FALSE(utility.Repairmdb("shop.mdb"));
  EXPECT_FALSE(on_gui);
  EXPECT_EQ(shape, Qt::BusyCursor);
  ASSERT_TRUE(GetLastOleError().has_value());
  EXPECT_EQ(GetLastOleError()->description, "damaged");
  UnregisterOleClass("DAO.DBEngine");
}

}  // namespace
}  // namespace platform::qt
