// The open dialog and the modal message as Qt shows them.
//
// QtDialogs is a platform::DialogService (platform/dialogs.h) for programs
// with a QApplication. Both dialogs are modal to the active window and run
// on the GUI thread, which is the thread the component calls them on.
//
// The open dialog is a QFileDialog with the TOpenDialog's settings:
//   filter        "Desc|*.a;*.b|Other|*.c" becomes the name filters
//                 "Desc (*.a *.b)" and "Other (*.c)", in order;
//   default ext   the default suffix, added to a chosen name without one;
//   file name     the initial selection; a name with wildcards ("*.mdb")
//                 is a pattern, not a name: Qt would take it literally as a
//                 file to open, so it becomes the view's filter instead
//                 (leading the list unless a filter entry is the same) and
//                 the name box starts empty;
//   title         the window title;
//   options       kOpenFileMustExist (or kOpenPathMustExist) asks for an
//                 existing file; otherwise any name can be confirmed, as
//                 the component expects to validate the choice itself.
// Patterns match without regard to case ("*.mdb" lists SHOP.MDB). A
// confirmed file is stored as its absolute path; a cancelled dialog leaves
// the TOpenDialog's file name as it was.
//
// The message is a QMessageBox: the message type gives the icon (warning,
// critical, information, question; none for kCustom), the caption is the
// request's, the text is shown as plain text with its "\r\n" line breaks,
// the buttons are the request's. The default button (taken by Enter) is the
// first of OK, Yes, Cancel, No, Abort, Retry, Ignore that is present; the
// result is the modal result of the button that closed the box (Escape
// picks the button Qt chooses for it: Cancel or No when present, the only
// button when there is one). The help context is not shown: there is no
// help system to open.
#pragma once

#include <QMessageBox>
#include <QStringList>
#include <string>
#include <string_view>

#include "platform/dialogs.h"

namespace platform::qt {

class QtDialogs : public DialogService {
 public:
  bool ExecuteOpen(TOpenDialog& dialog) override;
  int ShowMessage(const MessageRequest& request) override;
};

// The Qt name filters for an open-dialog filter.
QStringList NameFilters(std::string_view filter);
// Whether a file name holds a wildcard ('*' or '?').
bool IsPattern(std::string_view name);
QMessageBox::Icon MessageIcon(MsgDlgType type);
QMessageBox::StandardButtons MessageButtons(MsgDlgButtons buttons);
// The modal result of a standard button (kModalNone for one without).
int ModalResult(QMessageBox::StandardButton button);
// The text as QMessageBox shows it: "\r\n" line breaks as "\n".
QString MessageText(const std::string& text);

}  // namespace platform::qt
