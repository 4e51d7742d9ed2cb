// A scripted automation class for tests: stands in for an automation server
// (such as "DAO.DBEngine") inside a test binary, never in the product.
//
// A ScriptedEngine registers a factory under its ProgID for its lifetime.
// Each object the factory makes is a ScriptedDispatch that records every
// call (member name, call kind, argument types and values, whether a result
// was asked for, which instance) in the shared log and then runs the action
// scripted for that method. A method without an action returns normally
// (or, once SetStrict(true), fails with UnknownNameError). Actions can raise any exception (see Raise*), or do
// work, such as writing the file a compaction would write. The engine can
// also make its factory fail, and can put an instance in the running-object
// table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/ole.h"
#include "platform/variant.h"

namespace platform::testing {

struct DispatchCall {
  int instance = 0;  // 1 for the first object the engine made, 2 for the next...
  std::string name;
  DispatchKind kind = DispatchKind::kMethod;
  std::vector<VarType> arg_types;
  std::vector<std::string> args;  // string arguments as UTF-8; others empty
  bool result_requested = false;
};

class ScriptedEngine {
 public:
  using Action = std::function<void(const std::vector<std::string>& args)>;

  explicit ScriptedEngine(std::string prog_id = "DAO.DBEngine");
  ~ScriptedEngine();  // unregisters the class and revokes a running instance
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // What method `name` does when called (replacing an earlier action).
  void On(const std::string& name, Action action);
  // Members without an action fail with UnknownNameError (default: they
  // succeed and do nothing).
  void SetStrict(bool strict);
  // The factory runs `thrower` instead of creating an object.
  void FailCreation(std::function<void()> thrower);
  // Creates an instance and publishes it as the running object.
  void PutRunning();

  const std::vector<DispatchCall>& Calls() const;
  std::vector<std::string> CallNames() const;
  int Created() const;  // objects made so far
  int Live() const;     // objects not yet destroyed
  // Instances that the factory made (not counting PutRunning's).
  int FactoryCreations() const;

  static Action RaiseOle(int32_t code, std::string source, std::string message);
  static Action RaiseSys(int32_t code, std::string message);
  static Action RaiseOther(std::string message);  // a std::runtime_error

  struct State;

 private:
  std::string prog_id_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::testing
