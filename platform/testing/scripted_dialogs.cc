#include "platform/testing/scripted_dialogs.h"

#include <deque>

namespace platform::testing {

namespace {

// Owned by the dialog while it is shown, so that it notes the dialog's
// destruction.
class DestructionWitness : public TComponent {
 public:
  DestructionWitness(TComponent* owner, std::shared_ptr<bool> flag) : TComponent(owner), flag_(std::move(flag)) {}
  ~DestructionWitness() override { *flag_ = true; }

 private:
  std::shared_ptr<bool> flag_;
};

}  // namespace

class ScriptedDialogs::Service : public DialogService {
 public:
  bool ExecuteOpen(TOpenDialog& dialog) override {
    ShownOpenDialog shown;
    shown.filter = dialog.Filter();
    shown.default_ext = dialog.DefaultExt();
    shown.file_name = dialog.FileName();
    shown.title = dialog.Title();
    shown.options = dialog.Options();
    shown.had_owner = dialog.Owner() != nullptr;
    // The dialog destroys the components it owns, so the witness sets the flag when the dialog
    // goes; the entry stored below shares the flag and sees the change.
    new DestructionWitness(&dialog, shown.destroyed);
    opens.push_back(shown);
    if (answers.empty()) return false;
    // Taken off the queue before it runs, so an answer that throws is still used up.
    std::function<bool(TOpenDialog&)> answer = std::move(answers.front());
    answers.pop_front();
    return answer(dialog);
  }

  int ShowMessage(const MessageRequest& request) override {
    messages.push_back(request);
    return message_result;
  }

  std::deque<std::function<bool(TOpenDialog&)>> answers;
  std::vector<ShownOpenDialog> opens;
  std::vector<MessageRequest> messages;
  int message_result = kModalOk;
};

ScriptedDialogs::ScriptedDialogs() : service_(std::make_shared<Service>()) { previous_ = SetDialogService(service_); }

ScriptedDialogs::~ScriptedDialogs() { SetDialogService(previous_); }

void ScriptedDialogs::ConfirmWith(const std::string& name) {
  service_->answers.push_back([name](TOpenDialog& d) {
    d.SetFileName(name);
    return true;
  });
}

void ScriptedDialogs::Cancel() {
  service_->answers.push_back([](TOpenDialog&) { return false; });
}

// The exception leaves through ExecuteOpen to the code that opened the dialog; a `thrower` that
// returns amounts to Cancel.
void ScriptedDialogs::Raise(std::function<void()> thrower) {
  service_->answers.push_back([thrower](TOpenDialog&) {
    thrower();
    return false;
  });
}

void ScriptedDialogs::SetMessageResult(int result) { service_->message_result = result; }

const std::vector<ShownOpenDialog>& ScriptedDialogs::OpenDialogs() const { return service_->opens; }
const std::vector<MessageRequest>& ScriptedDialogs::Messages() const { return service_->messages; }

}  // namespace platform::testing
