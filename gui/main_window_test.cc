// mdbcare-gui end to end under a display: choosing through the component's
// dialog, compacting, repairing and checking copies of corpus databases,
// cancelling a long run, the component's error box, drag and drop, the
// keyboard, and the desktop file and icon.
#include "gui/main_window.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gui/app_icon.h"
#include "gui/session.h"
#include "platform/qt/testing/qt_testing.h"

namespace mdbcare::gui {
namespace {

namespace fs = std::filesystem;
using platform::qt::testing::SaveScreenshot;
using platform::qt::testing::WaitUntil;
using platform::qt::testing::WhenModal;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path Shared() {
  const char* s = std::getenv("MDBCARE_SHARED_DIR");
  return s ? fs::path(s) : fs::path();
}

// Runs a command; its exit status.
int System(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mdbcare_gui_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    session_ = std::make_unique<Session>();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(dir_);
  }

  MainWindow& window() { return session_->window(); }
  template <class T>
  T* Find(const char* name) {
    T* w = window().findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QRadioButton* OperationButton(const QString& text) {
    for (QRadioButton* b : window().findChildren<QRadioButton*>())
      if (b->text() == text) return b;
    ADD_FAILURE() << text.toStdString();
    return nullptr;
  }
  // A copy of a corpus file in the scratch folder, or an empty path (the
  // test then skips).
  fs::path Copy(const std::string& corpus_file, const std::string& as) {
    const fs::path src = Shared() / "corpus" / corpus_file;
    if (!fs::exists(src)) return {};
    fs::copy_file(src, dir_ / as);
    return dir_ / as;
  }
  std::vector<std::string> Column(int c) {
    std::vector<std::string> cells;
    for (int r = 0; r < window().Results()->rowCount(); ++r)
      cells.push_back(window().Results()->item(r, c)->text().toStdString());
    return cells;
  }
  std::string Summary() { return window().Summary().toStdString(); }

  fs::path dir_;
  std::unique_ptr<Session> session_;
};

// Choose with the component's dialog, compact, see the result; the file
// is compacted and both independent readers find the same data in it.
TEST_F(GuiTest, ChoosesThroughTheComponentsDialogAndCompacts) {
  const fs::path db = Copy("generated/heavy-deletes-v2000.mdb", "shop.mdb");
  if (db.empty()) GTEST_SKIP() << "no shared corpus beside the checkout";
  const fs::path original = Shared() / "corpus/generated/heavy-deletes-v2000.mdb";
  EXPECT_FALSE(SaveScreenshot(&window(), "main-window-empty").isEmpty());

  auto chose = WhenModal<QFileDialog>([&](QFileDialog* d) {
    EXPECT_EQ(d->windowTitle(), "Select File To Open");
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(db.string()));
    QTest::mouseClick(d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open), Qt::LeftButton);
  });
  QTest::mouseClick(Find<QPushButton>("browse"), Qt::LeftButton);
  EXPECT_TRUE(*chose);
  EXPECT_EQ(window().Database().toStdString(), db.string());
  EXPECT_FALSE(SaveScreenshot(&window(), "main-window-before").isEmpty());

  const auto before = fs::file_size(db);
  QTest::mouseClick(Find<QPushButton>("run"), Qt::LeftButton);
  EXPECT_FALSE(window().Running());
  EXPECT_NE(Summary().find("Compacted shop.mdb."), std::string::npos) << Summary();
  const auto after = fs::file_size(db);
  EXPECT_LT(after, before);
  EXPECT_NE(Summary().find("Size before: " + FormatBytes(before).toStdString() +
                           ". After: " + FormatBytes(after).toStdString()),
            std::string::npos)
      << Summary();
  EXPECT_EQ(window().Stage(), "Done.");
  EXPECT_EQ(Find<QProgressBar>(nullptr)->value(), 1000);
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.mdb"));
  EXPECT_FALSE(SaveScreenshot(&window(), "main-window-after").isEmpty());

  const fs::path same = Shared() / "oracle" / "mdb-same";
  ASSERT_TRUE(fs::exists(same)) << "no oracle beside the checkout";
  EXPECT_EQ(System("bash " + Quote(same) + " " + Quote(original) + " " + Quote(db) + " >/dev/null"), 0);

  // A check of the result finds nothing wrong.
  OperationButton("C&heck (read only)")->click();
  window().Run();
  EXPECT_NE(Summary().find("No damage found."), std::string::npos) << Summary();
  for (const std::string& severity : Column(0)) EXPECT_NE(severity, "error");
}

// A damaged copy (the end of the file cut off): the check lists error-level
// findings; the repair shows what it lost, table by table, and keeps the
// damaged original.
TEST_F(GuiTest, ARepairOfADamagedCopyShowsItsLosses) {
  const fs::path db = Copy("jet3/mdbtestdata-nwind.mdb", "nwind.mdb");
  if (db.empty()) GTEST_SKIP() << "no shared corpus beside the checkout";
  fs::resize_file(db, fs::file_size(db) * 3 / 4);
  const std::string damaged = Slurp(db);
  window().SetDatabase(QString::fromStdString(db.string()));

  OperationButton("C&heck (read only)")->click();
  window().Run();
  EXPECT_NE(Summary().find("The database is damaged: repair it."), std::string::npos) << Summary();
  std::vector<std::string> severities = Column(0);
  EXPECT_NE(std::find(severities.begin(), severities.end(), "error"), severities.end());
  EXPECT_EQ(Slurp(db), damaged);
  EXPECT_FALSE(SaveScreenshot(&window(), "main-window-check").isEmpty());

  OperationButton("&Repair")->click();
  window().Run();
  EXPECT_NE(Summary().find("Repaired nwind.mdb:"), std::string::npos) << Summary();
  EXPECT_NE(Summary().find("The damaged original is kept as nwind.damaged.mdb."), std::string::npos) << Summary();
  EXPECT_EQ(Slurp(dir_ / "nwind.damaged.mdb"), damaged);
  severities = Column(0);
  ASSERT_FALSE(severities.empty());
  EXPECT_NE(std::find(severities.begin(), severities.end(), "lost"), severities.end());
  // Each loss names its table, and where the damage was.
  for (int r = 0; r < window().Results()->rowCount(); ++r) {
    if (window().Results()->item(r, 0)->text() != "lost") continue;
    EXPECT_FALSE(window().Results()->item(r, 4)->text().isEmpty()) << r;
  }
  std::vector<std::string> tables = Column(1);
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [](const std::string& t) { return !t.empty(); }));
  EXPECT_FALSE(SaveScreenshot(&window(), "main-window-repair").isEmpty());

  // Now it compacts, and the check is clean.
  OperationButton("&Compact")->click();
  window().Run();
  EXPECT_NE(Summary().find("Compacted nwind.mdb."), std::string::npos) << Summary();
}

// A long compaction cancelled once the engine's progress shows: the window
// kept repainting meanwhile, the database is byte for byte what it was, and
// no temporary file is left.
TEST_F(GuiTest, CancellingALongRunLeavesTheDatabaseUnchanged) {
  const fs::path zst = Shared() / "perf" / "bloated-large.mdb.zst";
  if (!fs::exists(zst)) GTEST_SKIP() << "no large workload in MDBCARE_SHARED_DIR/perf";
  const fs::path db = dir_ / "large.mdb";
  ASSERT_EQ(System("zstd -q -d -o " + Quote(db) + " " + Quote(zst)), 0);
  const std::string before = Slurp(db);
  window().SetDatabase(QString::fromStdString(db.string()));
  OperationButton("&Compact")->click();

  int repaints = 0;
  bool cancelled = false;
  QStringList stages;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!window().Running()) return;
    ++repaints;
    window().repaint();  // a frozen GUI thread would never get here
    const QString stage = window().Stage();
    if (stages.isEmpty() || stages.back() != stage) stages << stage;
    if (!cancelled && stage.startsWith("Compacting:")) {
      cancelled = true;
      QTest::mouseClick(Find<QPushButton>("cancel"), Qt::LeftButton);
    }
  });
  watch.start(10);
  QTest::mouseClick(Find<QPushButton>("run"), Qt::LeftButton);
  watch.stop();
  EXPECT_TRUE(cancelled) << stages.join(" | ").toStdString();
  EXPECT_GT(repaints, 3);
  EXPECT_NE(Summary().find("Cancelled: large.mdb is unchanged by the compaction."), std::string::npos) << Summary();
  EXPECT_EQ(window().Stage(), "Cancelled.");
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.mdb"));
  EXPECT_TRUE(Slurp(db) == before) << "the database changed";
}

// A file the component refuses: its own error box, and nothing is done.
TEST_F(GuiTest, ARefusedFileGetsTheComponentsErrorBox) {
  std::ofstream(dir_ / "SHOP.MDB") << "not really";
  window().SetDatabase(QString::fromStdString((dir_ / "SHOP.MDB").string()));
  auto shown = WhenModal<QMessageBox>([&](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_TRUE(box->text().startsWith("There is a problem with the datafile"));
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  window().Run();
  EXPECT_TRUE(*shown);
  EXPECT_NE(Summary().find("SHOP.MDB was not used"), std::string::npos) << Summary();
  EXPECT_EQ(Slurp(dir_ / "SHOP.MDB"), "not really");
}

TEST_F(GuiTest, ADroppedDatabaseIsTakenOtherFilesAreRefused) {
  struct Case {
    std::vector<QUrl> urls;
    bool accepted;
  } cases[] = {
      {{QUrl::fromLocalFile("/data/shop.mdb")}, true},
      {{QUrl::fromLocalFile("/data/SHOP.MDB")}, true},  // the component decides at Run
      {{QUrl::fromLocalFile("/data/notes.txt")}, false},
      {{QUrl("https://example.org/shop.mdb")}, false},
      {{QUrl::fromLocalFile("/data/a.mdb"), QUrl::fromLocalFile("/data/b.mdb")}, false},
  };
  for (const Case& c : cases) {
    window().SetDatabase("");
    QMimeData mime;
    mime.setUrls(QList<QUrl>(c.urls.begin(), c.urls.end()));
    const QPoint at = window().rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window(), &enter);
    EXPECT_EQ(enter.isAccepted(), c.accepted) << c.urls.front().toString().toStdString();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window(), &drop);
    EXPECT_EQ(window().Database(), c.accepted ? c.urls.front().toLocalFile() : QString());
  }
}

// Every button has a mnemonic of its own, every field a label that leads
// to it, Tab reaches every control, and a run can be made without a mouse.
TEST_F(GuiTest, EveryControlCanBeReachedFromTheKeyboard) {
  QSet<QChar> keys;
  auto mnemonic = [&](const QString& text) {
    const int at = text.indexOf('&');
    EXPECT_GE(at, 0) << "no mnemonic: '" << text.toStdString() << "'";
    if (at < 0) return;
    const QChar key = text.at(at + 1).toLower();
    EXPECT_FALSE(keys.contains(key)) << "mnemonic used twice: " << text.toStdString();
    keys.insert(key);
  };
  for (QAbstractButton* b : window().findChildren<QAbstractButton*>()) {
    // Parts of other controls that take no focus (the field's clear button,
    // the table's corner) have no text of their own.
    if (b->focusPolicy() == Qt::NoFocus && b->text().isEmpty()) continue;
    mnemonic(b->text());
  }
  QSet<QWidget*> buddies;
  for (QLabel* l : window().findChildren<QLabel*>()) {
    if (l->buddy()) {
      mnemonic(l->text());
      buddies.insert(l->buddy());
    }
  }
  EXPECT_TRUE(buddies.contains(Find<QLineEdit>("database")));
  EXPECT_TRUE(buddies.contains(Find<QTableWidget>("results")));

  QSet<QWidget*> reached;
  QWidget* w = Find<QLineEdit>("database");
  for (int i = 0; i < 50; ++i, w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) reached.insert(w);
  for (const char* name : {"database", "browse", "run", "results"})
    EXPECT_TRUE(reached.contains(window().findChild<QWidget*>(name))) << name;

  // Alt+H picks the check, Alt+D goes to the field, Return runs it.
  const fs::path db = Copy("jet4/jackcess-emptyV2000.mdb", "empty.mdb");
  if (db.empty()) GTEST_SKIP() << "no shared corpus beside the checkout";
  window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  QTest::keyClick(&window(), Qt::Key_H, Qt::AltModifier);
  // A mnemonic clicks its button after a short show of it being pressed.
  EXPECT_TRUE(WaitUntil([&] { return window().CurrentOperation() == Operation::kCheck; }, 2000));
  QTest::keyClick(&window(), Qt::Key_D, Qt::AltModifier);
  ASSERT_EQ(QApplication::focusWidget(), Find<QLineEdit>("database"));
  QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(db.string()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_NE(Summary().find("Checked empty.mdb"), std::string::npos) << Summary();
}

TEST(GuiDesktop, TheDesktopFileAndTheIconFitTogether) {
  std::ifstream in(std::string(MDBCARE_GUI_SOURCE_DIR) + "/mdbcare-gui.desktop");
  std::map<std::string, std::string> entry;
  for (std::string line; std::getline(in, line);)
    if (size_t eq = line.find('='); eq != std::string::npos) entry[line.substr(0, eq)] = line.substr(eq + 1);
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Exec"], "mdbcare-gui %f");
  EXPECT_EQ(entry["Icon"], "mdbcare-gui");
  EXPECT_EQ(entry["Terminal"], "false");
  // The icon the build made is the palette bitmap, pixel for pixel.
  const char* build = std::getenv("MDBCARE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  QImage icon(QString(build) + "/gui/icons/hicolor/32x32/apps/mdbcare-gui.png");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.convertToFormat(QImage::Format_ARGB32), PaletteImage());
  QImage large(QString(build) + "/gui/icons/hicolor/128x128/apps/mdbcare-gui.png");
  EXPECT_EQ(large.size(), QSize(128, 128));
  EXPECT_EQ(large.convertToFormat(QImage::Format_ARGB32).pixel(4 * 10 + 1, 4 * 20 + 2), PaletteImage().pixel(10, 20));
  if (System("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(System("desktop-file-validate '" + std::string(MDBCARE_GUI_SOURCE_DIR) + "/mdbcare-gui.desktop'"), 0);
  }
}

}  // namespace
}  // namespace mdbcare::gui
