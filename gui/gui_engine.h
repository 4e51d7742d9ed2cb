// The engine as mdbcare-gui reaches it: the Jet engine's "DAO.DBEngine"
// server (dao/dbengine.h), registered for the life of a GuiEngine so that
// every call the component makes on it runs beside the event loop
// (platform/qt/engine_thread.h), can be cancelled, says which operation it
// is in, and leaves its repair report here.
//
// Only one GuiEngine may exist at a time (it owns the class registration).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "jet/base/cancel.h"
#include "jet/repair/repair.h"

namespace mdbcare::gui {

class GuiEngine {
 public:
  GuiEngine();
  ~GuiEngine();
  GuiEngine(const GuiEngine&) = delete;
  GuiEngine& operator=(const GuiEngine&) = delete;

  // Asks the running engine call to stop (any thread); Reset() before a run.
  void Cancel() { cancel_.Request(); }
  bool CancelRequested() const { return cancel_.Requested(); }
  void Reset();

  // The automation method being run ("RepairDataBase", "CompactDataBase"),
  // empty between calls.
  std::string CurrentMethod() const;
  // The reports of the repairs since the last call, oldest first; clears them.
  std::vector<jet::RepairReport> TakeRepairReports();

 private:
  class Dispatch;
  void SetMethod(const std::string& name);
  void Record(const jet::RepairReport& report);

  jet::CancelFlag cancel_;
  mutable std::mutex mu_;
  std::string method_;
  std::vector<jet::RepairReport> reports_;
};

}  // namespace mdbcare::gui
