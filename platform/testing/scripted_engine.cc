/*
 * Plays an OLE automation server for tests. The constructor registers a factory under the program
 * id, and the objects it makes log each Invoke in a shared State before running the action set for
 * that name. The test sets actions and flags beforehand and reads the log and counters afterwards.
 * Objects share ownership of the State, so they may outlive the engine.
 */
#include "platform/testing/scripted_engine.h"

#include <stdexcept>

#include "platform/typinfo.h"

namespace platform::testing {

struct ScriptedEngine::State {
  std::map<std::string, Action> actions;
  bool strict = false;
  std::function<void()> fail_creation;
  std::vector<DispatchCall> calls;
  int created = 0;
  int destroyed = 0;
  int factory_creations = 0;
};

namespace {

class ScriptedDispatch : public IDispatch {
 public:
  // state_ is declared before instance_ and so is ready when the count is raised; instances are
  // numbered from 1.
  explicit ScriptedDispatch(std::shared_ptr<ScriptedEngine::State> state)
      : state_(std::move(state)), instance_(++state_->created) {}
  ~ScriptedDispatch() override { ++state_->destroyed; }

  void Invoke(const std::string& name, DispatchKind kind, std::vector<Variant>& args, Variant* result) override {
    DispatchCall call;
    call.instance = instance_;
    call.name = name;
    call.kind = kind;
    call.result_requested = result != nullptr;
    std::vector<std::string> strings;
    for (const Variant& a : args) {
      call.arg_types.push_back(a.Type());
      // Only string arguments keep their text; others add an empty entry so that args and
      // arg_types stay aligned: ("a.mdb", 5) gives {"a.mdb", ""}.
      bool is_string = a.Type() == VarType::kString || a.Type() == VarType::kStringRef;
      call.args.push_back(is_string ? a.ToUtf8() : std::string());
    }
    // Logged before the action runs, so a call that throws is in the log too.
    state_->calls.push_back(call);
    auto it = state_->actions.find(name);
    if (it == state_->actions.end()) {
      if (state_->strict) throw UnknownNameError(name);
      return;
    }
    it->second(call.args);
  }

 private:
  std::shared_ptr<ScriptedEngine::State> state_;
  int instance_;
};

}  // namespace

ScriptedEngine::ScriptedEngine(std::string prog_id) : prog_id_(std::move(prog_id)), state_(std::make_shared<State>()) {
  // A weak pointer, so that the registered factory does not keep the State alive; once the State
  // is gone, creation throws.
  std::weak_ptr<State> weak = state_;
  RegisterOleClass(prog_id_, [weak]() -> DispatchRef {
    std::shared_ptr<State> s = weak.lock();
    if (!s) throw std::logic_error("scripted engine gone");
    // Runs before the counting, so a creation that throws here is in neither FactoryCreations nor
    // Created.
    if (s->fail_creation) s->fail_creation();
    ++s->factory_creations;
    return MakeDispatch<ScriptedDispatch>(s);
  });
}

ScriptedEngine::~ScriptedEngine() {
  UnregisterOleClass(prog_id_);
  RevokeActiveObject(prog_id_);
}

void ScriptedEngine::On(const std::string& name, Action action) { state_->actions[name] = std::move(action); }
void ScriptedEngine::SetStrict(bool strict) { state_->strict = strict; }
void ScriptedEngine::FailCreation(std::function<void()> thrower) { state_->fail_creation = std::move(thrower); }
// This object raises Created and Live but not FactoryCreations: with one factory object and one
// from here, both alive, they read 2, 2 and 1.
void ScriptedEngine::PutRunning() { RegisterActiveObject(prog_id_, MakeDispatch<ScriptedDispatch>(state_)); }

const std::vector<DispatchCall>& ScriptedEngine::Calls() const { return state_->calls; }
std::vector<std::string> ScriptedEngine::CallNames() const {
  std::vector<std::string> names;
  for (const DispatchCall& c : state_->calls) names.push_back(c.name);
  return names;
}
int ScriptedEngine::Created() const { return state_->created; }
int ScriptedEngine::Live() const { return state_->created - state_->destroyed; }
int ScriptedEngine::FactoryCreations() const { return state_->factory_creations; }

ScriptedEngine::Action ScriptedEngine::RaiseOle(int32_t code, std::string source, std::string message) {
  return [=](const std::vector<std::string>&) { throw EOleException(code, source, message); };
}
ScriptedEngine::Action ScriptedEngine::RaiseSys(int32_t code, std::string message) {
  return [=](const std::vector<std::string>&) { throw EOleSysError(code, message); };
}
ScriptedEngine::Action ScriptedEngine::RaiseOther(std::string message) {
  return [=](const std::vector<std::string>&) { throw std::runtime_error(message); };
}

}  // namespace platform::testing
