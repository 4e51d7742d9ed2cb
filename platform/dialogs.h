// The file-open dialog and the modal message.
//
// Both are modal and delegate the actual asking to the installed
// DialogService: the terminal one (platform/terminal_dialogs.h) is the
// default; tests install a scripted one. A service is called on the
// caller's thread and returns only when the user has answered.
//
// TOpenDialog carries the settings an application gives it (filter,
// default extension, initial file name, title, option flags) and, after a
// confirmed Execute, the chosen file name (GetFileName). Its option flags
// start at kDefaultOpenOptions.
//
// MessageDlg shows a message of a given type with a set of buttons and a
// help context, under the caption the platform uses for that type ("Error"
// for an error), and returns the modal result of the button that closed it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/component.h"

namespace platform {

// Option flags of the open dialog.
enum OpenOption : uint32_t {
  kOpenReadOnly = 1u << 0,
  kOpenOverwritePrompt = 1u << 1,
  kOpenHideReadOnly = 1u << 2,
  kOpenNoChangeDir = 1u << 3,
  kOpenAllowMultiSelect = 1u << 4,
  kOpenPathMustExist = 1u << 5,
  kOpenFileMustExist = 1u << 6,
  kOpenEnableSizing = 1u << 7,
};
using OpenOptions = uint32_t;
inline constexpr OpenOptions kDefaultOpenOptions = kOpenHideReadOnly | kOpenEnableSizing;

class TOpenDialog : public TComponent {
 public:
  explicit TOpenDialog(TComponent* owner);

  static TComponentClass StaticClass();
  TComponentClass ClassType() const override { return StaticClass(); }

  // "Description|pattern[;pattern...]|Description|pattern..."
  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& s) { filter_ = s; }
  // Appended (with its dot) to a chosen name that has no extension.
  const std::string& DefaultExt() const { return default_ext_; }
  void SetDefaultExt(const std::string& s) { default_ext_ = s; }
  // The initial file name before Execute, the chosen one after it.
  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& s) { file_name_ = s; }
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& s) { title_ = s; }
  OpenOptions Options() const { return options_; }
  void SetOptions(OpenOptions o) { options_ = o; }

  // Shows the dialog modally; true when the user confirmed a file (then in
  // FileName), false when cancelled (FileName unchanged). Exceptions of the
  // service pass through.
  bool Execute();
  const std::string& GetFileName() const { return file_name_; }

 private:
  std::string filter_;
  std::string default_ext_;
  std::string file_name_;
  std::string title_;
  OpenOptions options_ = kDefaultOpenOptions;
};

enum class MsgDlgType { kWarning, kError, kInformation, kConfirmation, kCustom };

enum MsgDlgButton : uint32_t {
  kButtonYes = 1u << 0,
  kButtonNo = 1u << 1,
  kButtonOK = 1u << 2,
  kButtonCancel = 1u << 3,
  kButtonAbort = 1u << 4,
  kButtonRetry = 1u << 5,
  kButtonIgnore = 1u << 6,
  kButtonHelp = 1u << 7,
};
using MsgDlgButtons = uint32_t;

// Modal results.
inline constexpr int kModalNone = 0;
inline constexpr int kModalOk = 1;
inline constexpr int kModalCancel = 2;
inline constexpr int kModalAbort = 3;
inline constexpr int kModalRetry = 4;
inline constexpr int kModalIgnore = 5;
inline constexpr int kModalYes = 6;
inline constexpr int kModalNo = 7;

// "Warning", "Error", "Information", "Confirm"; empty for kCustom.
const char* MessageCaption(MsgDlgType type);

struct MessageRequest {
  std::string text;  // lines are separated by "\r\n"
  MsgDlgType type = MsgDlgType::kInformation;
  MsgDlgButtons buttons = kButtonOK;
  int help_context = 0;
  std::string caption;
};

int MessageDlg(const std::string& text, MsgDlgType type, MsgDlgButtons buttons, int help_context);

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Asks for a file with the dialog's settings; on confirmation stores the
  // name with dialog.SetFileName and returns true.
  virtual bool ExecuteOpen(TOpenDialog& dialog) = 0;
  // Shows the message and returns the modal result.
  virtual int ShowMessage(const MessageRequest& request) = 0;
};

// Installs `service` (nullptr: the terminal one) and returns the one it
// replaces.
std::shared_ptr<DialogService> SetDialogService(std::shared_ptr<DialogService> service);

}  // namespace platform
