// The Qt dialogs as the component uses them: what reaches the QFileDialog,
// cancel and confirm, and the error box, driven as a user would.
#include "platform/qt/qt_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "kepUtility/kepUtility.h"
#include "platform/qt/testing/qt_testing.h"

namespace platform::qt {
namespace {

namespace fs = std::filesystem;
using testing::SaveScreenshot;
using testing::WaitUntil;
using testing::WhenModal;

// The last two cases are the edges. An empty filter returns before splitting, and a description
// without patterns splits into one part, so the pair loop, which needs i + 1 < 1, never starts.
TEST(QtNameFilters, FilterEntriesBecomeQtNameFilters) {
  struct Case {
    const char* filter;
    QStringList expected;
  } cases[] = {
      {"Access File (mdb)|*.mdb", {"Access File (mdb) (*.mdb)"}},
      {"Databases|*.mdb;*.accdb|All files|*.*", {"Databases (*.mdb *.accdb)", "All files (*.*)"}},
      {"", {}},
      {"Dangling description", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NameFilters(c.filter), c.expected) << c.filter;
}

TEST(QtMessageMapping, TypesButtonsAndResults) {
  EXPECT_EQ(MessageIcon(MsgDlgType::kError), QMessageBox::Critical);
  EXPECT_EQ(MessageIcon(MsgDlgType::kWarning), QMessageBox::Warning);
  EXPECT_EQ(MessageIcon(MsgDlgType::kInformation), QMessageBox::Information);
  EXPECT_EQ(MessageIcon(MsgDlgType::kConfirmation), QMessageBox::Question);
  EXPECT_EQ(MessageIcon(MsgDlgType::kCustom), QMessageBox::NoIcon);
  EXPECT_EQ(MessageButtons(kButtonYes | kButtonNo | kButtonCancel),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  // Help has no case in ModalResult and takes the default, kModalNone.
  const std::pair<QMessageBox::StandardButton, int> results[] = {
      {QMessageBox::Ok, kModalOk},       {QMessageBox::Cancel, kModalCancel}, {QMessageBox::Abort, kModalAbort},
      {QMessageBox::Retry, kModalRetry}, {QMessageBox::Ignore, kModalIgnore}, {QMessageBox::Yes, kModalYes},
      {QMessageBox::No, kModalNo},       {QMessageBox::Help, kModalNone}};
  for (const auto& [button, result] : results) EXPECT_EQ(ModalResult(button), result) << button;
}

// The component's dialog and message with QtDialogs installed, in a
// scratch folder that is the current directory (where the dialog opens).
class QtDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetDialogService hands back the service that was installed; it is kept so that TearDown can
    // put it back.
    previous_ = SetDialogService(std::make_shared<QtDialogs>());
    dir_ = fs::temp_directory_path() / ("mdbcare_qt_dialogs_" + std::to_string(getpid()));
    // Process ids are reused, so an earlier run that was cut short may have left files that would
    // show up in the listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The names serve the listing: shop.mdb and SHOP2.MDB differ in case, and notes.txt must be
    // filtered out by *.mdb.
    for (const char* name : {"shop.mdb", "SHOP2.MDB", "notes.txt"}) std::ofstream(dir_ / name) << "x";
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before removing it, or the process would be left with a current directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    SetDialogService(previous_);
  }

  // The names the dialog's view lists, once it has read the folder.
  static QStringList Listed(QFileDialog* d, int expected) {
    // These are inner parts of Qt's own file dialog, found by object name and type, so the lookup
    // depends on DontUseNativeDialog being set in ExecuteOpen.
    auto* view = d->findChild<QAbstractItemView*>("listView");
    auto* model = d->findChild<QFileSystemModel*>();
    QStringList names;
    if (view == nullptr || model == nullptr) return names;
    // QFileSystemModel reads folders in the background, so rows arrive after the dialog opens. If
    // fewer than expected come in time, the short list is returned and the caller's comparison
    // fails.
    WaitUntil([&] { return view->model()->rowCount(view->rootIndex()) >= expected; }, 5000);
    for (int i = 0; i < view->model()->rowCount(view->rootIndex()); ++i)
      names << view->model()->index(i, 0, view->rootIndex()).data().toString();
    names.sort();
    return names;
  }

  std::shared_ptr<DialogService> previous_;
  fs::path dir_, old_cwd_;
};

TEST_F(QtDialogsTest, TheComponentsSettingsReachTheFileDialogAndAChosenFileIsKept) {
  kepUtility::TkepUtility utility(nullptr);
  // Set up before SelectMDBFile, because that call blocks in exec until the dialog is closed,
  // which the handler does with its last key.
  auto ran = WhenModal<QFileDialog>([&](QFileDialog* d) {
    EXPECT_EQ(d->windowTitle(), "Select File To Open");
    EXPECT_EQ(d->nameFilters(), QStringList{"Access File (mdb) (*.mdb)"});
    EXPECT_EQ(d->selectedNameFilter(), "Access File (mdb) (*.mdb)");
    EXPECT_EQ(d->defaultSuffix(), "mdb");
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(d->fileMode(), QFileDialog::AnyFile);
    // Both sides are resolved, since the temporary directory may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(d->directory()).canonicalPath(), QDir(QString::fromStdString(dir_.string())).canonicalPath());
    // The initial "*.mdb" is a pattern: it filters the list, without regard
    // to case, and leaves the name box empty.
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "");
    // notes.txt is filtered out. The sort compares character codes, so the capital S (83) puts
    // SHOP2.MDB before shop.mdb, whose s is 115.
    EXPECT_EQ(Listed(d, 2), (QStringList{"SHOP2.MDB", "shop.mdb"}));
    EXPECT_FALSE(SaveScreenshot(d, "open-dialog").isEmpty());
    // A name without extension gets the default one.
    QTest::keyClicks(name, "shop");
    QTest::keyClick(name, Qt::Key_Return);
  });
  EXPECT_TRUE(utility.SelectMDBFile());
  // Without this the test could pass on the return value alone, with none of the handler's checks
  // carried out.
  EXPECT_TRUE(*ran);
  // The dialog starts in the current directory, whose path the system reports with links resolved;
  // hence canonical on the folder.
  EXPECT_EQ(utility.MDBFileName(), (fs::canonical(dir_) / "shop.mdb").string());
}

TEST_F(QtDialogsTest, CancelKeepsTheEarlierName) {
  kepUtility::TkepUtility utility(nullptr);
  utility.SetMDBFileName("earlier.mdb");
  for (bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "Escape" : "Cancel button");
    auto ran = WhenModal<QFileDialog>([&](QFileDialog* d) {
      auto* name = d->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      // A usable name is typed before cancelling, so the test shows that it is dropped and not
      // merely that nothing was chosen.
      QTest::keyClicks(name, "shop.mdb");
      if (by_key) {
        QTest::keyClick(d, Qt::Key_Escape);
      } else {
        auto* box = d->findChild<QDialogButtonBox*>();
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
      }
    });
    EXPECT_FALSE(utility.SelectMDBFile());
    EXPECT_TRUE(*ran);
    EXPECT_EQ(utility.MDBFileName(), "earlier.mdb");
  }
}

TEST_F(QtDialogsTest, AnInitialNameIsSelectedAndAPlainNameCanBeTyped) {
  TOpenDialog dialog(nullptr);
  dialog.SetFilter("Text|*.txt|Access File (mdb)|*.mdb");
  dialog.SetTitle("Pick");
  dialog.SetFileName((dir_ / "notes.txt").string());
  dialog.SetOptions(kDefaultOpenOptions | kOpenFileMustExist);
  auto ran = WhenModal<QFileDialog>([&](QFileDialog* d) {
    EXPECT_EQ(d->nameFilters(), (QStringList{"Text (*.txt)", "Access File (mdb) (*.mdb)"}));
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // selectFile got the full path; the box shows only the last part because the dialog moves to
    // the file's folder.
    EXPECT_EQ(name->text(), "notes.txt");
    auto* box = d->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QDialogButtonBox::Open), Qt::LeftButton);
  });
  EXPECT_TRUE(dialog.Execute());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(dialog.FileName(), (fs::canonical(dir_) / "notes.txt").string());
}

TEST_F(QtDialogsTest, AnInitialPatternOutsideTheFilterLeadsTheFilterList) {
  TOpenDialog dialog(nullptr);
  dialog.SetFilter("Text|*.txt");
  dialog.SetFileName("*.mdb");
  auto ran = WhenModal<QFileDialog>([&](QFileDialog* d) {
    // The pattern serves as its own description. "Text (*.txt)" does not end in "(*.mdb)", so a
    // new entry is put in front, and being first makes it the selected one.
    EXPECT_EQ(d->nameFilters(), (QStringList{"*.mdb (*.mdb)", "Text (*.txt)"}));
    EXPECT_EQ(d->selectedNameFilter(), "*.mdb (*.mdb)");
    EXPECT_EQ(d->findChild<QLineEdit*>("fileNameEdit")->text(), "");
    d->reject();
  });
  EXPECT_FALSE(dialog.Execute());
  EXPECT_TRUE(*ran);
  // A rejected dialog makes ExecuteOpen return before SetFileName, so even a pattern stays as it
  // was.
  EXPECT_EQ(dialog.FileName(), "*.mdb");
}

TEST_F(QtDialogsTest, TheComponentsErrorBoxShowsTheDesignedMessage) {
  kepUtility::TkepUtility utility(nullptr);
  utility.SetMDBFileName("SHOP2.MDB");  // exists, but not exactly ".mdb"
  auto ran = WhenModal<QMessageBox>([&](QMessageBox* box) {
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->text(),
              "There is a problem with the datafile you want to repair/ compress. \n"
              "The problam may be an invalid file name, the file does not exist or it is not the right type!");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    // The whole text is on the screen: the label is as high as its text
    // needs at the width it has.
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_FALSE(SaveScreenshot(box, "error-box").isEmpty());
    // OK is the only button, so it is the default too and Enter closes the box.
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_FALSE(utility.mdbMainFileOK());
  EXPECT_TRUE(*ran);
}

TEST_F(QtDialogsTest, AMessageReturnsTheButtonThatClosedIt) {
  struct Case {
    MsgDlgButtons buttons;
    QMessageBox::StandardButton press;  // NoButton: Enter (the default)
    int result;
  } cases[] = {
      {kButtonYes | kButtonNo, QMessageBox::No, kModalNo},
      {kButtonYes | kButtonNo, QMessageBox::NoButton, kModalYes},
      {kButtonOK | kButtonCancel, QMessageBox::NoButton, kModalOk},
      {kButtonAbort | kButtonRetry | kButtonIgnore, QMessageBox::Retry, kModalRetry},
  };
  // In the second case, Yes and No with Enter, the kButtons order passes over the absent OK and
  // reaches Yes, so Yes is the default and the result is kModalYes.
  for (const Case& c : cases) {
    auto ran = WhenModal<QMessageBox>([&](QMessageBox* box) {
      EXPECT_EQ(box->windowTitle(), "Confirm");
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      // Only Enter tests the default button; a click names its button and gives the same result
      // whatever the default is.
      if (c.press == QMessageBox::NoButton)
        QTest::keyClick(box, Qt::Key_Return);
      else
        QTest::mouseClick(box->button(c.press), Qt::LeftButton);
    });
    EXPECT_EQ(MessageDlg("Go on?", MsgDlgType::kConfirmation, c.buttons, 0), c.result);
    EXPECT_TRUE(*ran);
  }
}

}  // namespace
}  // namespace platform::qt
