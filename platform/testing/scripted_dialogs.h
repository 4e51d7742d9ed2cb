// A scripted dialog service for tests, installed for its lifetime (the
// service that was there before comes back when it is destroyed).
//
// Each open dialog takes the next scripted answer: confirm with a name,
// cancel, or raise an exception; with no answer left it cancels. Every
// dialog shown is recorded with its settings as they were when shown, and
// whether that dialog object has been destroyed since. Messages are
// recorded and answered with the modal result set by SetMessageResult
// (default kModalOk).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace platform::testing {

struct ShownOpenDialog {
  std::string filter, default_ext, file_name, title;
  OpenOptions options = 0;
  bool had_owner = false;
  std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
};

class ScriptedDialogs {
 public:
  ScriptedDialogs();
  ~ScriptedDialogs();
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  void ConfirmWith(const std::string& name);
  void Cancel();
  void Raise(std::function<void()> thrower);
  void SetMessageResult(int result);

  const std::vector<ShownOpenDialog>& OpenDialogs() const;
  const std::vector<MessageRequest>& Messages() const;

 private:
  class Service;
  std::shared_ptr<Service> service_;
  std::shared_ptr<DialogService> previous_;
};

}  // namespace platform::testing
