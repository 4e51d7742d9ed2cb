/*
 * Wraps the database engine so that the window can follow and cancel its calls. The registered
 * factory builds a Dispatch around a new TDBEngine; each Invoke publishes its method name,
 * forwards the call and clears the name. The mutex guards the name and the reports, while
 * cancellation goes through its own flag.
 */
#include "gui/gui_engine.h"

#include "dao/dbengine.h"
#include "platform/ole.h"
#include "platform/qt/engine_thread.h"

namespace mdbcare::gui {

// Names the call it forwards for the window while it runs.
class GuiEngine::Dispatch : public platform::IDispatch {
 public:
  Dispatch(GuiEngine* owner, platform::DispatchRef inner) : owner_(owner), inner_(std::move(inner)) {}
  void Invoke(const std::string& name, platform::DispatchKind kind, std::vector<platform::Variant>& args,
              platform::Variant* result) override {
    // A destructor does the clearing so that the name also goes away when the inner call throws.
    struct Clear {
      GuiEngine* owner;
      ~Clear() { owner->SetMethod(""); }
    } clear{owner_};
    owner_->SetMethod(name);
    inner_->Invoke(name, kind, args, result);
  }

 private:
  GuiEngine* owner_;
  platform::DispatchRef inner_;
};

GuiEngine::GuiEngine() {
  dao::EngineConfig config;
  // The engine keeps pointers into this object, here and in the callback below, so it must not run
  // calls after the GuiEngine is gone.
  config.cancel = &cancel_;
  config.on_repair = [this](const jet::RepairReport& r) { Record(r); };
  platform::qt::RegisterEngineBesideEventLoop(dao::kProgId, [this, config] {
    return platform::MakeDispatch<Dispatch>(this, platform::MakeDispatch<dao::TDBEngine>(config));
  });
}

GuiEngine::~GuiEngine() { platform::UnregisterOleClass(dao::kProgId); }

void GuiEngine::Reset() {
  cancel_.Reset();
  std::lock_guard<std::mutex> lock(mu_);
  reports_.clear();
}

std::string GuiEngine::CurrentMethod() const {
  std::lock_guard<std::mutex> lock(mu_);
  return method_;
}

std::vector<jet::RepairReport> GuiEngine::TakeRepairReports() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(reports_, {});
}

void GuiEngine::SetMethod(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  method_ = name;
}

void GuiEngine::Record(const jet::RepairReport& report) {
  std::lock_guard<std::mutex> lock(mu_);
  reports_.push_back(report);
}

}  // namespace mdbcare::gui
