/*
 * Translates the platform's dialog requests into Qt's file dialog and message box, and their
 * outcome back into a file name or a modal result. The free functions each convert one piece
 * without opening a window; the two QtDialogs methods build a box from them, block in exec() and
 * read the answer. kButtons serves twice: as the map from the platform's button flags to Qt's, and
 * as the order in which a default button is looked for.
 */
#include "platform/qt/qt_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <utility>

namespace platform::qt {

namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Empty parts are kept, so that NameFilters can rely on descriptions and patterns alternating:
// "a||b" gives three parts, and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// The default button: the first present in this order.
constexpr std::pair<MsgDlgButton, QMessageBox::StandardButton> kButtons[] = {
    {kButtonOK, QMessageBox::Ok},         {kButtonYes, QMessageBox::Yes},     {kButtonCancel, QMessageBox::Cancel},
    {kButtonNo, QMessageBox::No},         {kButtonAbort, QMessageBox::Abort}, {kButtonRetry, QMessageBox::Retry},
    {kButtonIgnore, QMessageBox::Ignore}, {kButtonHelp, QMessageBox::Help},
};

}  // namespace

QStringList NameFilters(std::string_view filter) {
  QStringList filters;
  if (filter.empty()) return filters;
  std::vector<std::string_view> parts = Split(filter, '|');
  // Parts are taken in pairs, and a last description without patterns is dropped: "Desc|*.a|Other"
  // gives only "Desc (*.a)".
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (std::string_view p : Split(parts[i + 1], ';'))
      if (!p.empty()) patterns << Q(p);
    filters << Q(parts[i]) + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

bool IsPattern(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

QMessageBox::Icon MessageIcon(MsgDlgType type) {
  switch (type) {
    case MsgDlgType::kWarning:
      return QMessageBox::Warning;
    case MsgDlgType::kError:
      return QMessageBox::Critical;
    case MsgDlgType::kInformation:
      return QMessageBox::Information;
    case MsgDlgType::kConfirmation:
      return QMessageBox::Question;
    case MsgDlgType::kCustom:
      return QMessageBox::NoIcon;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons MessageButtons(MsgDlgButtons buttons) {
  QMessageBox::StandardButtons result;
  // Flags without an entry in kButtons add nothing to the result.
  for (const auto& [ours, theirs] : kButtons)
    if (buttons & ours) result |= theirs;
  return result;
}

int ModalResult(QMessageBox::StandardButton button) {
  switch (button) {
    case QMessageBox::Ok:
      return kModalOk;
    case QMessageBox::Cancel:
      return kModalCancel;
    case QMessageBox::Abort:
      return kModalAbort;
    case QMessageBox::Retry:
      return kModalRetry;
    case QMessageBox::Ignore:
      return kModalIgnore;
    case QMessageBox::Yes:
      return kModalYes;
    case QMessageBox::No:
      return kModalNo;
    // Help and NoButton end up here, as they have no case above.
    default:
      return kModalNone;
  }
}

QString MessageText(const std::string& text) {
  QString s = Q(text);
  s.replace("\r\n", "\n");
  return s;
}

bool QtDialogs::ExecuteOpen(TOpenDialog& dialog) {
  QFileDialog box(QApplication::activeWindow(), Q(dialog.Title()));
  // Qt's own dialog, the same on every desktop (and the one tests drive).
  box.setOption(QFileDialog::DontUseNativeDialog, true);
  box.setAcceptMode(QFileDialog::AcceptOpen);
  // Names only, so that none is cut off; the details are a click away.
  box.setViewMode(QFileDialog::List);
  const OpenOptions options = dialog.Options();
  // Multiple selection is tested first because a QFileDialog has a single file mode, and
  // ExistingFiles already demands that the files exist.
  if (options & kOpenAllowMultiSelect)
    box.setFileMode(QFileDialog::ExistingFiles);
  else if (options & (kOpenFileMustExist | kOpenPathMustExist))
    box.setFileMode(QFileDialog::ExistingFile);
  else
    box.setFileMode(QFileDialog::AnyFile);
  QStringList filters = NameFilters(dialog.Filter());
  const std::string& name = dialog.FileName();
  if (IsPattern(name)) {
    const QString own = Q(name) + " (" + Q(name) + ")";
    bool listed = false;
    // The opening bracket is part of the comparison, so an entry counts only when this pattern is
    // its sole one: for "*.mdb", "Data (*.mdb)" counts and "Data (*.mde *.mdb)" does not.
    for (const QString& f : filters) listed |= f.endsWith("(" + Q(name) + ")");
    if (!listed) filters.prepend(own);
  }
  if (!filters.isEmpty()) box.setNameFilters(filters);
  box.setDefaultSuffix(Q(dialog.DefaultExt()));
  if (!name.empty() && !IsPattern(name)) box.selectFile(Q(name));
  if (box.exec() != QDialog::Accepted) return false;
  const QStringList chosen = box.selectedFiles();
  if (chosen.isEmpty()) return false;
  dialog.SetFileName(QDir::cleanPath(QFileInfo(chosen.first()).absoluteFilePath()).toStdString());
  return true;
}

int QtDialogs::ShowMessage(const MessageRequest& request) {
  QMessageBox box(MessageIcon(request.type), Q(request.caption), MessageText(request.text),
                  MessageButtons(request.buttons ? request.buttons : kButtonOK), QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  // Tests the flags as requested, not the OK put in for an empty set above: with no buttons
  // requested, no default is set here, and OK is the box's only button anyway.
  for (const auto& [ours, theirs] : kButtons) {
    if (request.buttons & ours) {
      box.setDefaultButton(theirs);
      break;
    }
  }
  box.exec();
  // If no button was clicked, standardButton gives NoButton and the result is kModalNone.
  return ModalResult(box.standardButton(box.clickedButton()));
}

}  // namespace platform::qt
