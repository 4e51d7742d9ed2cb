#include "platform/qt/engine_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <exception>
#include <thread>

namespace platform::qt {

void RunBesideEventLoop(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) {
    work();
    return;
  }
  QEventLoop loop;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    // Queued, so that the loop is sure to be running when it is told to end.
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  // The application quitting ends every loop of the thread; the work is
  // still waited for, with the window alive.
  while (!done) loop.exec();
  worker.join();
  if (error) std::rethrow_exception(error);
}

void EventLoopDispatch::Invoke(const std::string& name, DispatchKind kind, std::vector<Variant>& args,
                               Variant* result) {
  RunBesideEventLoop([&] { inner_->Invoke(name, kind, args, result); });
}

void RegisterEngineBesideEventLoop(const std::string& prog_id, OleFactory factory) {
  RegisterOleClass(prog_id, [factory = std::move(factory)] {
    DispatchRef inner = factory();
    if (!inner) return inner;
    return MakeDispatch<EventLoopDispatch>(std::move(inner));
  });
}

}  // namespace platform::qt
