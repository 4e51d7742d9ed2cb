// The window of mdbcare-gui.
//
// The user names the database (typed, chosen with the component's own open
// dialog, dropped onto the window, or given on the command line), picks the
// operation (compact, repair, repair then compact, or a read-only check)
// and runs it. Compaction and repair go through the TkepUtility component,
// exactly as an application built with it would: with no file named, Run
// shows the component's dialog; an unusable file gets the component's
// error message. The check runs the engine's verifier. While a run goes
// on, the progress bar and the stage line follow the engine, the window
// repaints and stays usable, and Cancel stops the engine (the database is
// then unchanged); the other controls wait. Then the result: the sizes
// before and after, what a repair lost (table, page, row, what), or the
// check's findings with their severity.
//
// Every control has a keyboard mnemonic; Return runs, Escape cancels a run.
#pragma once

#include <QMainWindow>
#include <QString>
#include <string>

#include "platform/qt/qt_cursor.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace jet {
struct RepairReport;
struct VerifyReport;
}  // namespace jet

namespace mdbcare::gui {

class GuiEngine;

enum class Operation { kCompact, kRepair, kRepairCompact, kCheck };

class MainWindow : public QMainWindow, public platform::qt::ProgressView {
 public:
  explicit MainWindow(GuiEngine& engine, QWidget* parent = nullptr);
  ~MainWindow() override;

  void SetDatabase(const QString& path);
  QString Database() const;
  void SetOperation(Operation op);
  Operation CurrentOperation() const;
  bool Running() const { return running_; }

  // The Run button: runs the chosen operation and returns when it is done.
  void Run();
  // The Cancel button.
  void Cancel();
  // The Browse button: the component's open dialog.
  void Browse();

  void ShowProgress(const platform::ProgressInfo& progress) override;

  // What the window shows, for tests.
  QString Summary() const;
  QString Stage() const;
  QTableWidget* Results() const { return results_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void RunComponent(Operation op, const std::string& file);
  void RunCheck(const std::string& file);
  void ShowRepair(const jet::RepairReport& report);
  void ShowCheck(const jet::VerifyReport& report);
  void AddRow(const QString& severity, const std::string& table, uint32_t page, int row, const std::string& what);
  void SetRunning(bool running);
  static QString DroppedDatabase(const QMimeData* mime);

  GuiEngine& engine_;
  bool running_ = false;
  bool close_after_run_ = false;
  QLineEdit* file_ = nullptr;
  QPushButton* browse_ = nullptr;
  QButtonGroup* operations_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* stage_ = nullptr;
  QLabel* summary_ = nullptr;
  QTableWidget* results_ = nullptr;
};

// "3,002,368 bytes" in the user's locale.
QString FormatBytes(uint64_t bytes);

}  // namespace mdbcare::gui
