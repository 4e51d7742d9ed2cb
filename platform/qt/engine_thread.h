// Engine work that keeps the window alive.
//
// The component's calls are synchronous: Execute returns when the engine
// is done, and the component sets and resets the busy cursor around each
// engine call on the caller's thread. In a Qt program that thread is the
// GUI thread, and an engine call made on it directly would freeze the
// window until it returns. So the call is made on a worker thread while
// the GUI thread waits inside it in a nested event loop: it goes on
// repainting, takes the engine's progress (queued to it by
// QtCursorDisplay), and handles input, so a Cancel button works. The call
// still returns only when the work is done, with the work's exception
// rethrown on the GUI thread.
//
// Because input is handled during the wait, the window must not start
// another run meanwhile (disable its controls) and must not close under
// the call (refuse the close, or cancel and close afterwards).
//
// EventLoopDispatch wraps an automation object so that each of its calls
// goes this way; registering the engine's class with it (see
// RegisterEngineBesideEventLoop) is all a Qt program does to keep its
// window alive while the component runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/ole.h"
#include "platform/variant.h"

namespace platform::qt {

// Runs `work` on a thread of its own; the calling thread, when it is the
// GUI thread of a running QCoreApplication, runs a nested event loop until
// the work is done. Without an application, or off the GUI thread, `work`
// simply runs on the calling thread. What `work` raises is raised here.
void RunBesideEventLoop(const std::function<void()>& work);

class EventLoopDispatch : public IDispatch {
 public:
  explicit EventLoopDispatch(DispatchRef inner) : inner_(std::move(inner)) {}
  void Invoke(const std::string& name, DispatchKind kind, std::vector<Variant>& args, Variant* result) override;

 private:
  DispatchRef inner_;
};

// Registers `prog_id` so that every object `factory` makes is called
// beside the event loop.
void RegisterEngineBesideEventLoop(const std::string& prog_id, OleFactory factory);

}  // namespace platform::qt
