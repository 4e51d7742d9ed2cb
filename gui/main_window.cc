/*
 * Lets the user pick a database and an operation, runs it, and turns the resulting report into
 * summary lines and table rows. Run() is the single way in: it locks the controls, hands over to
 * RunComponent() or RunCheck(), and unlocks them when that returns. Events are still handled
 * during a run, so ShowProgress(), Cancel() and closeEvent() can arrive while Run() is on the
 * stack, and they consult running_ to tell. The GuiEngine carries the cancel request to the engine
 * and the repair reports back.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>

#include "dao/dbengine.h"
#include "gui/app_icon.h"
#include "gui/gui_engine.h"
#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/repair/repair.h"
#include "jet/verify/verify.h"
#include "kepUtility/kepUtility.h"
#include "platform/exception.h"
#include "platform/ole.h"
#include "platform/qt/engine_thread.h"
#include "platform/screen.h"

namespace mdbcare::gui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The error_code overload keeps a missing or unreadable file from throwing; the caller gets no
// value and leaves the size line out of the summary.
std::optional<uint64_t> SizeOf(const std::string& file) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

QString Name(const std::string& file) { return QFileInfo(Q(file)).fileName(); }

// The busy cursor around work the window does itself (the check), as the
// component does around its engine calls.
class BusyCursor {
 public:
  BusyCursor() { platform::Screen().SetCursor(platform::kDatabaseWaitCursor); }
  // Restoring the cursor in the destructor covers the path where the check throws as well as the
  // normal one.
  ~BusyCursor() { platform::Screen().SetCursor(platform::kDefaultCursor); }
};

// kCheck would fall into the default and compact the file, so a check must not be passed here;
// Run() sends it to RunCheck() instead.
kepUtility::TkepUtility_Options OptionsFor(Operation op) {
  switch (op) {
    case Operation::kRepair:
      return kepUtility::fkepRepair;
    case Operation::kRepairCompact:
      return kepUtility::fkepRepairCompact;
    default:
      return kepUtility::fkepCompact;
  }
}

}  // namespace

// The cast picks one QLocale overload whatever type uint64_t is on the platform. 1 gives "1 byte",
// while 0 gives "0 bytes".
QString FormatBytes(uint64_t bytes) {
  return QLocale().toString(static_cast<qulonglong>(bytes)) + (bytes == 1 ? " byte" : " bytes");
}

// Keeps a reference to the engine, which must therefore outlive the window. The widgets are owned
// by their Qt parents, so the raw pointers kept in the members are never deleted here.
MainWindow::MainWindow(GuiEngine& engine, QWidget* parent) : QMainWindow(parent), engine_(engine) {
  setWindowTitle("Mdbcare");
  setWindowIcon(AppIcon());
  setAcceptDrops(true);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  auto* file_row = new QHBoxLayout;
  auto* file_label = new QLabel("&Database:", central);
  file_ = new QLineEdit(central);
  // The tests look widgets up by these object names, so a renamed one has to be changed there too.
  file_->setObjectName("database");
  file_->setPlaceholderText("Choose a .mdb file, or drop one onto this window");
  file_->setClearButtonEnabled(true);
  file_label->setBuddy(file_);
  browse_ = new QPushButton("&Browse...", central);
  browse_->setObjectName("browse");
  browse_->setToolTip("Choose the database with the open dialog");
  file_row->addWidget(file_label);
  file_row->addWidget(file_, 1);
  file_row->addWidget(browse_);
  layout->addLayout(file_row);

  auto* group = new QGroupBox("Operation", central);
  auto* grid = new QGridLayout(group);
  operations_ = new QButtonGroup(this);
  // The letter after each & is the control's Alt key. It must differ from those of the other
  // buttons and labels, which is why "Repair &then compact" takes T: R already belongs to
  // "&Repair".
  struct Choice {
    const char* text;
    const char* tip;
    Operation op;
  } choices[] = {
      {"&Compact", "Write a dense copy and put it in place of the database", Operation::kCompact},
      {"&Repair", "Mend damage; what cannot be kept is listed, the damaged original is kept beside it",
       Operation::kRepair},
      {"Repair &then compact", "Repair, and compact when the repair succeeds", Operation::kRepairCompact},
      {"C&heck (read only)", "Look for damage and unused space without changing the file", Operation::kCheck},
  };
  // Fills a grid of two columns row by row: n = 0, 1, 2, 3 lands in cells (0,0), (0,1), (1,0),
  // (1,1).
  int n = 0;
  for (const Choice& c : choices) {
    auto* button = new QRadioButton(c.text, group);
    button->setToolTip(c.tip);
    // The button's id is the enum value itself, which lets CurrentOperation() cast the checked id
    // straight back to an Operation.
    operations_->addButton(button, static_cast<int>(c.op));
    grid->addWidget(button, n / 2, n % 2);
    ++n;
  }
  // One button has to be checked from the start: with none, checkedId() is -1, which is no
  // Operation.
  operations_->button(static_cast<int>(Operation::kCompact))->setChecked(true);
  layout->addWidget(group);

  auto* run_row = new QHBoxLayout;
  run_ = new QPushButton("R&un", central);
  run_->setObjectName("run");
  run_->setDefault(true);
  cancel_ = new QPushButton("Ca&ncel", central);
  cancel_->setObjectName("cancel");
  cancel_->setToolTip("Stop the running operation; the database stays as it was");
  progress_ = new QProgressBar(central);
  // The bar counts in thousandths; ShowProgress() scales its figures to the same range.
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  progress_->setTextVisible(true);
  run_row->addWidget(run_);
  run_row->addWidget(cancel_);
  run_row->addWidget(progress_, 1);
  layout->addLayout(run_row);

  stage_ = new QLabel("Ready.", central);
  stage_->setObjectName("stage");
  layout->addWidget(stage_);

  summary_ = new QLabel(central);
  summary_->setObjectName("summary");
  summary_->setWordWrap(true);
  summary_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The text contains file names and engine messages; as plain text, none of it can be taken for
  // markup.
  summary_->setTextFormat(Qt::PlainText);
  layout->addWidget(summary_);

  auto* results_label = new QLabel("&What the run found:", central);
  // The five columns match the order of the cells that AddRow() writes.
  results_ = new QTableWidget(0, 5, central);
  results_->setObjectName("results");
  results_->setHorizontalHeaderLabels({"Severity", "Table", "Page", "Row", "What"});
  results_->horizontalHeader()->setStretchLastSection(true);
  results_->verticalHeader()->setVisible(false);
  results_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  results_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Long messages wrap within their cell rather than being cut off.
  results_->setWordWrap(true);
  results_->setTextElideMode(Qt::ElideNone);
  // Rows grow to the height of their wrapped message; at a fixed height the further lines would be
  // hidden.
  results_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  results_->setTabKeyNavigation(false);  // Tab leaves the table
  results_label->setBuddy(results_);
  layout->addWidget(results_label);
  layout->addWidget(results_, 1);
  setCentralWidget(central);

  QMenu* file_menu = menuBar()->addMenu("&File");
  QAction* open = file_menu->addAction("&Open database...", this, [this] { Browse(); });
  open->setShortcut(QKeySequence::Open);
  QAction* run = file_menu->addAction("&Run", this, [this] { Run(); });
  run->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  file_menu->addSeparator();
  QAction* quit = file_menu->addAction("&Quit", this, [this] { close(); });
  quit->setShortcut(QKeySequence::Quit);

  connect(browse_, &QPushButton::clicked, this, [this] { Browse(); });
  connect(run_, &QPushButton::clicked, this, [this] { Run(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });
  connect(file_, &QLineEdit::returnPressed, this, [this] { Run(); });
  // The shortcut works wherever the focus is in the window, and stays active between runs, when
  // Cancel() simply returns.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { Cancel(); });

  // Each call puts its second widget right after its first, so the calls must follow one another
  // as a chain. Id 0 is Operation::kCompact.
  setTabOrder(file_, browse_);
  setTabOrder(browse_, operations_->button(0));
  setTabOrder(operations_->button(0), run_);
  setTabOrder(run_, cancel_);
  setTabOrder(cancel_, results_);
  // Sets the idle state, with Cancel disabled. It touches the controls created above, so it has to
  // come after them.
  SetRunning(false);
  resize(760, 520);
}

MainWindow::~MainWindow() = default;

// Only fills the field; whether the file exists or can be used is not looked at until a run.
void MainWindow::SetDatabase(const QString& path) { file_->setText(path); }
QString MainWindow::Database() const { return file_->text(); }
void MainWindow::SetOperation(Operation op) { operations_->button(static_cast<int>(op))->setChecked(true); }
Operation MainWindow::CurrentOperation() const { return static_cast<Operation>(operations_->checkedId()); }
QString MainWindow::Summary() const { return summary_->text(); }
QString MainWindow::Stage() const { return stage_->text(); }

// Disabling the controls is not enough to keep a second run out, because the menu actions and the
// Escape shortcut stay enabled. Run(), Browse() and Cancel() therefore test running_ themselves.
void MainWindow::SetRunning(bool running) {
  running_ = running;
  file_->setEnabled(!running);
  browse_->setEnabled(!running);
  for (QAbstractButton* b : operations_->buttons()) b->setEnabled(!running);
  run_->setEnabled(!running);
  // The verifier only reads and cannot be stopped half-way; nothing needs
  // undoing when it is left to finish.
  cancel_->setEnabled(running && CurrentOperation() != Operation::kCheck);
  // The widget that had the focus may just have been disabled, so the keyboard goes to Cancel.
  // During a check Cancel is disabled too, and Qt ignores the call.
  if (running) cancel_->setFocus();
}

// When the dialog is dismissed the field keeps the name it had.
void MainWindow::Browse() {
  if (running_) return;
  kepUtility::TkepUtility utility(nullptr);
  if (utility.SelectMDBFile()) file_->setText(Q(utility.MDBFileName()));
}

// Only asks the engine to stop and returns at once. The outcome is reported by RunComponent() when
// the engine call comes back, which may still be a success if the work was already finished.
void MainWindow::Cancel() {
  if (!running_ || CurrentOperation() == Operation::kCheck) return;
  engine_.Cancel();
  stage_->setText("Cancelling...");
  cancel_->setEnabled(false);
}

// Blocks until the operation is over, although events are still handled meanwhile. Results of the
// previous run are cleared first, so whatever is shown afterwards belongs to this one.
void MainWindow::Run() {
  if (running_) return;
  const Operation op = CurrentOperation();
  results_->setRowCount(0);
  summary_->clear();
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  stage_->setText("Starting...");
  // Comes before the engine is called, so that a cancel request from an earlier run does not stop
  // this one.
  engine_.Reset();
  SetRunning(true);
  try {
    if (op == Operation::kCheck) {
      RunCheck(file_->text().toStdString());
    } else {
      RunComponent(op, file_->text().toStdString());
    }
  } catch (const std::exception& e) {
    // Errors that the two run functions do not handle end here rather than leaving Run(), because
    // the lines below must still unlock the controls.
    summary_->setText(QString("Error: ") + e.what());
    stage_->setText("Failed.");
  }
  SetRunning(false);
  run_->setFocus();
  // The first four columns shrink to their contents, and the message column takes the width that
  // is left.
  for (int c = 0; c < 4; ++c) results_->resizeColumnToContents(c);
  results_->horizontalHeader()->setStretchLastSection(true);
  // closeEvent() refused the close during the run and set this flag. running_ is false by now, so
  // this time the close is accepted.
  if (close_after_run_) close();
}

// Execute() tells its outcome in three ways: it returns false when a compaction fails, throws
// EAbort when a repair fails or the file is refused, and leaves the engine's reason as the last
// OLE error. All three are gathered first and then turned into one set of lines.
void MainWindow::RunComponent(Operation op, const std::string& file) {
  kepUtility::TkepUtility utility(nullptr);
  utility.SetOptions(OptionsFor(op));
  utility.SetMDBFileName(file);
  // With no name the component would ask itself; asking first (the same
  // dialog) tells the size before the run.
  if (file.empty() && !utility.SelectMDBFile()) {
    stage_->setText("Ready.");
    summary_->setText("No database was chosen.");
    return;
  }
  const std::string name = utility.MDBFileName();
  file_->setText(Q(name));
  const std::optional<uint64_t> before = SizeOf(name);
  // The last error outlives a run. Left in place, an old one could make this run look cancelled or
  // failed for the wrong reason.
  platform::ClearLastOleError();
  bool ok = false;
  bool aborted = false;
  try {
    ok = utility.Execute();
  } catch (const platform::EAbort&) {
    aborted = true;
  }
  const std::optional<platform::OleErrorInfo> error = platform::GetLastOleError();
  // Taken whatever the outcome, since a repair may have succeeded before the compaction after it
  // failed. The summary then says "Repaired ..." first and reports the compaction below it.
  const std::vector<jet::RepairReport> reports = engine_.TakeRepairReports();
  const bool cancelled = error && dao::DaoNumber(error->code) == dao::kDaoCancelled;

  QStringList lines;
  for (const jet::RepairReport& r : reports) {
    ShowRepair(r);
    if (r.repaired) {
      lines << QString("Repaired %1: %2 tables and %3 rows kept, %4 lost.")
                   .arg(Name(name))
                   .arg(r.tables)
                   .arg(r.rows)
                   .arg(r.lost.size());
      if (!r.damaged_copy.empty()) lines << "The damaged original is kept as " + Name(r.damaged_copy) + ".";
    } else {
      lines << "Nothing to repair: " + Name(name) + " is sound and was left as it was.";
    }
  }
  // Which operation stopped the run: a failed repair aborts it, a failed
  // compaction returns false.
  const QString verb = op == Operation::kCompact  ? "compaction"
                       : op == Operation::kRepair ? "repair"
                       : aborted                  ? "repair"
                                                  : "compaction";
  // Tested first because a cancelled run also shows up as aborted or as not ok, and would
  // otherwise be reported as a failure.
  if (cancelled) {
    lines << "Cancelled: " + Name(name) + " is unchanged by the " + verb + ".";
    stage_->setText("Cancelled.");
  } else if (aborted && error) {
    lines << "The " + verb + " of " + Name(name) + " failed: " + Q(error->description);
    lines << Name(name) + " is unchanged.";
    stage_->setText("Failed.");
  } else if (aborted) {
    // The component has shown its own message (or the dialog was cancelled).
    lines << Name(name) + " was not used: the file is missing or is not an .mdb file.";
    stage_->setText("Ready.");
  } else if (!ok) {
    // The engine's reason is added only if there is one; otherwise the sentence just ends.
    lines << "The compaction of " + Name(name) + " failed" + (error ? ": " + Q(error->description) : QString("."));
    lines << Name(name) + " is unchanged by the compaction.";
    stage_->setText("Failed.");
  } else {
    if (op != Operation::kRepair) lines << "Compacted " + Name(name) + ".";
    // The last progress call may have left the bar in its busy state (range 0 to 0), where a value
    // of 1000 would not show as full.
    progress_->setRange(0, 1000);
    progress_->setValue(1000);
    stage_->setText("Done.");
  }
  // Measured after failed runs too. If either size could not be read, the line is left out.
  const std::optional<uint64_t> after = SizeOf(name);
  if (before && after) {
    QString sizes = "Size before: " + FormatBytes(*before) + ". After: " + FormatBytes(*after);
    // The test keeps the unsigned subtraction from wrapping and rules out a zero divisor. 4,000
    // bytes before and 3,000 after give 100 * 1,000 / 4,000, shown as "25.0% smaller"; a file that
    // grew or kept its size shows just the two figures.
    if (*after < *before)
      sizes += QString(" (%1% smaller).").arg(100.0 * double(*before - *after) / double(*before), 0, 'f', 1);
    else
      sizes += ".";
    lines << sizes;
  }
  summary_->setText(lines.join('\n'));
}

// Uses the component only to choose and vet the file; the check itself calls the engine's verifier
// directly, so its errors arrive as jet::Error and not through the last OLE error.
void MainWindow::RunCheck(const std::string& file) {
  kepUtility::TkepUtility utility(nullptr);
  utility.SetMDBFileName(file);
  if (file.empty() && !utility.SelectMDBFile()) {
    stage_->setText("Ready.");
    summary_->setText("No database was chosen.");
    return;
  }
  file_->setText(Q(utility.MDBFileName()));
  if (!utility.mdbMainFileOK()) {
    stage_->setText("Ready.");
    summary_->setText(Name(utility.MDBFileName()) + " was not used: the file is missing or is not an .mdb file.");
    return;
  }
  const std::string name = utility.MDBFileName();
  stage_->setText("Checking " + Name(name) + "...");
  // With a range of 0 to 0 Qt shows a moving bar without a percentage. The range is set back both
  // on success and when the engine raises an error.
  progress_->setRange(0, 0);
  jet::VerifyReport report;
  try {
    BusyCursor busy;
    // The work writes to report and reads name by reference, so this call must not return before
    // the work has ended; the code below reads the report at once.
    platform::qt::RunBesideEventLoop([&] {
      jet::VerifyOptions options;
      options.lock_shared = true;
      report = jet::VerifyDatabase(jet::Env::Default(), name, options);
    });
  } catch (const jet::Error& e) {
    progress_->setRange(0, 1000);
    stage_->setText("Failed.");
    summary_->setText("The check of " + Name(name) + " failed: " + e.what());
    return;
  }
  progress_->setRange(0, 1000);
  progress_->setValue(1000);
  stage_->setText("Done.");
  ShowCheck(report);
}

void MainWindow::ShowRepair(const jet::RepairReport& r) {
  for (const jet::Finding& f : r.lost) AddRow("lost", f.table, f.page, f.row, f.message);
  // Adds one row for each reason, not for each table: two reasons give two rows that differ only
  // in the message, and a table without reasons gives none.
  for (const jet::RecoveryTable& t : r.recovery_tables)
    for (const std::string& why : t.reasons)
      AddRow("moved", t.table, jet::kNoPage, jet::kNoRow, "to " + t.name + ": " + why);
  for (const auto& [page, name] : r.recovered_tables)
    AddRow("recovered", name, page, jet::kNoRow, "table found without its catalog row; kept as " + name);
  for (const std::string& f : r.leftovers)
    AddRow("note", "", jet::kNoPage, jet::kNoRow, "a file left by an earlier, interrupted repair (not touched): " + f);
}

void MainWindow::ShowCheck(const jet::VerifyReport& r) {
  for (const jet::Finding& f : r.findings) AddRow(jet::SeverityName(f.severity), f.table, f.page, f.row, f.message);
  QStringList lines;
  // The totals are asked of the report and not counted from the table rows, since some findings
  // may not be listed.
  const size_t errors = r.errors(), warnings = r.Count(jet::Severity::kWarning);
  lines << QString("Checked %1 (%2): %3 error%4, %5 warning%6.")
               .arg(Name(r.path), Q(r.format))
               .arg(errors)
               .arg(errors == 1 ? "" : "s")
               .arg(warnings)
               .arg(warnings == 1 ? "" : "s");
  if (r.suppressed_findings > 0)
    lines << QString("%1 more findings are counted but not listed.").arg(r.suppressed_findings);
  // Only errors lead to the advice to repair; a report with nothing but warnings still says "No
  // damage found."
  lines << (errors > 0 ? "The database is damaged: repair it." : "No damage found.");
  lines << "A compaction would give back " + FormatBytes(r.space.reclaimable_bytes()) + ".";
  summary_->setText(lines.join('\n'));
}

// Appends at the end, so rows keep the order of the report. The markers for "no page" and "no row"
// become empty cells rather than numbers.
void MainWindow::AddRow(const QString& severity, const std::string& table, uint32_t page, int row,
                        const std::string& what) {
  const int at = results_->rowCount();
  results_->insertRow(at);
  const QString cells[] = {severity, Q(table), page == jet::kNoPage ? QString() : QString::number(page),
                           row == jet::kNoRow ? QString() : QString::number(row), Q(what)};
  for (int c = 0; c < 5; ++c) {
    auto* item = new QTableWidgetItem(cells[c]);
    if (c == 4) item->setToolTip(cells[c]);
    // The table takes ownership of the item.
    results_->setItem(at, c, item);
  }
}

// Turns the engine's stage into a line of text: method "CompactDataBase", stage "copying" and
// current "Orders" give "Compacting: copying table Orders...". An unknown stage falls back to the
// current item's name, or to "working". Calls that arrive outside a run are ignored.
void MainWindow::ShowProgress(const platform::ProgressInfo& p) {
  if (!running_) return;
  const std::string method = engine_.CurrentMethod();
  QString what = method == "RepairDataBase" ? "Repairing" : method == "CompactDataBase" ? "Compacting" : "Working";
  QString stage;
  if (p.stage == "reading")
    stage = "reading the database";
  else if (p.stage == "copying")
    stage = p.current.empty() ? QString("copying") : "copying table " + Q(p.current);
  else if (p.stage == "writing")
    stage = "writing the new file";
  else if (p.stage == "verifying")
    stage = "checking the new file";
  else if (p.stage == "replacing")
    stage = "putting the new file in place";
  else
    stage = p.current.empty() ? QString("working") : Q(p.current);
  // The fraction of the whole call, when the engine gives it, makes one
  // steady bar across the stages; else the stage's own figures.
  progress_->setRange(0, 1000);
  // A negative fraction means that none was given. A fraction of 0.425 sets the bar to 425;
  // without one, 30 done of 120 gives 30 * 1000 / 120 = 250, and a total of 0 shows the busy bar.
  // Both minimums stop the bar at 1000 when the figures overshoot.
  if (p.fraction >= 0)
    progress_->setValue(static_cast<int>(std::min(1.0, p.fraction) * 1000));
  else if (p.total == 0)
    progress_->setRange(0, 0);
  else
    progress_->setValue(static_cast<int>(std::min<uint64_t>(p.done, p.total) * 1000 / p.total));
  if (engine_.CancelRequested()) return;  // "Cancelling..." stays
  stage_->setText(what + ": " + stage + "...");
}

// Returns the path of a single local file with the suffix mdb in any letter case, and an empty
// string for everything else, which the callers take as a refusal. Only the name is judged, not
// whether the file exists.
QString MainWindow::DroppedDatabase(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1) return {};
  const QUrl url = mime->urls().first();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  return QFileInfo(path).suffix().compare("mdb", Qt::CaseInsensitive) == 0 ? path : QString();
}

// Leaving the event unaccepted makes Qt show that the drop is refused here.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!running_ && !DroppedDatabase(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

// Tests everything again, because a run may have started since the drag entered the window.
void MainWindow::dropEvent(QDropEvent* event) {
  const QString path = DroppedDatabase(event->mimeData());
  if (running_ || path.isEmpty()) return;
  SetDatabase(path);
  event->acceptProposedAction();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (running_) {
    // The run's call is still on the stack below this event: stop it and
    // close when it has returned.
    close_after_run_ = true;
    // Does nothing during a check, so in that case the window closes only once the check has run
    // to its end.
    Cancel();
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace mdbcare::gui
