/*
 * Passes open dialogs and messages on to one process-wide DialogService held in a slot behind a
 * mutex. If the slot is empty, the terminal service is created at the first request and kept for
 * later ones.
 */
#include "platform/dialogs.h"

#include <mutex>

#include "platform/terminal_dialogs.h"

namespace platform {

namespace {

struct ServiceSlot {
  std::mutex mu;
  std::shared_ptr<DialogService> service;
};

ServiceSlot& Slot() {
  static ServiceSlot s;
  return s;
}

// The returned shared pointer keeps the service alive during a modal call even if it is replaced
// meanwhile, and the lock isn't held while the user answers.
std::shared_ptr<DialogService> Current() {
  ServiceSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.service) s.service = TerminalDialogs::ForConsole();
  return s.service;
}

}  // namespace

TOpenDialog::TOpenDialog(TComponent* owner) : TComponent(owner) {}

TComponentClass TOpenDialog::StaticClass() {
  static const TClass cls("TOpenDialog", TComponent::StaticClass(), &ConstructComponent<TOpenDialog>, {});
  return &cls;
}

bool TOpenDialog::Execute() { return Current()->ExecuteOpen(*this); }

const char* MessageCaption(MsgDlgType type) {
  switch (type) {
    case MsgDlgType::kWarning:
      return "Warning";
    case MsgDlgType::kError:
      return "Error";
    case MsgDlgType::kInformation:
      return "Information";
    case MsgDlgType::kConfirmation:
      return "Confirm";
    case MsgDlgType::kCustom:
      return "";
  }
  return "";
}

int MessageDlg(const std::string& text, MsgDlgType type, MsgDlgButtons buttons, int help_context) {
  return Current()->ShowMessage(MessageRequest{text, type, buttons, help_context, MessageCaption(type)});
}

std::shared_ptr<DialogService> SetDialogService(std::shared_ptr<DialogService> service) {
  ServiceSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // After the swap the parameter holds the earlier service, or null if the slot was empty.
  std::swap(service, s.service);
  return service;
}

}  // namespace platform
