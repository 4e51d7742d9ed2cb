/*
 * Tests the dialog classes against a scripted service, and the terminal service against string
 * streams in place of a console. The fixture for file selection works in a temporary directory
 * that it makes the current one, because the terminal dialog lists files and completes names from
 * there.
 */
#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/terminal_dialogs.h"
#include "platform/testing/scripted_dialogs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(DialogsTest, OpenDialogStartsWithDefaultOptionsAndTakesTheScriptedAnswer) {
  testing::ScriptedDialogs scripted;
  // Answers are used up in the order they are scripted: the first Execute confirms, the second
  // cancels.
  scripted.ConfirmWith("/d/shop.mdb");
  scripted.Cancel();
  {
    // The scope ends the dialog's life, so its destroyed flag can be seen as false inside and true
    // after it.
    TOpenDialog d(nullptr);
    EXPECT_EQ(d.Options(), kDefaultOpenOptions);
    d.SetTitle("T");
    d.SetFileName("*.mdb");
    EXPECT_TRUE(d.Execute());
    EXPECT_EQ(d.GetFileName(), "/d/shop.mdb");
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.GetFileName(), "/d/shop.mdb");
    EXPECT_FALSE(*scripted.OpenDialogs()[0].destroyed);
  }
  ASSERT_EQ(scripted.OpenDialogs().size(), 2u);
  // A record holds the settings as they were when the dialog was shown. The first still has the
  // mask, while the second begins with the name chosen before.
  EXPECT_EQ(scripted.OpenDialogs()[0].file_name, "*.mdb");
  EXPECT_EQ(scripted.OpenDialogs()[1].file_name, "/d/shop.mdb");
  EXPECT_TRUE(*scripted.OpenDialogs()[0].destroyed);
}

TEST(DialogsTest, MessageDlgPassesTypeButtonsHelpContextAndCaption) {
  testing::ScriptedDialogs scripted;
  scripted.SetMessageResult(kModalCancel);
  EXPECT_EQ(MessageDlg("a\r\nb", MsgDlgType::kError, kButtonOK | kButtonCancel, 7), kModalCancel);
  ASSERT_EQ(scripted.Messages().size(), 1u);
  const MessageRequest& m = scripted.Messages()[0];
  EXPECT_EQ(m.text, "a\r\nb");
  EXPECT_EQ(m.type, MsgDlgType::kError);
  EXPECT_EQ(m.buttons, kButtonOK | kButtonCancel);
  EXPECT_EQ(m.help_context, 7);
  EXPECT_EQ(m.caption, "Error");
}

TEST(TerminalDialogsTest, FilterPatternsAndCaseInsensitiveMasks) {
  EXPECT_EQ(FilterPatterns("Access File (mdb)|*.mdb"), std::vector<std::string>{"*.mdb"});
  // Only the patterns of the first description are returned, split at the semicolon.
  EXPECT_EQ(FilterPatterns("A|*.a;*.b|B|*.c"), (std::vector<std::string>{"*.a", "*.b"}));
  EXPECT_TRUE(FilterPatterns("no bar").empty());
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // The mask must cover the whole name, which rules out shop.mdb.bak. A star may match nothing, as
  // in ".mdb", while a question mark takes exactly one character.
  const Case cases[] = {
      {"shop.mdb", "*.mdb", true},
      {"SHOP.MDB", "*.mdb", true},
      {"shop.mdb.bak", "*.mdb", false},
      {"shop.mdbx", "*.mdb", false},
      {".mdb", "*.mdb", true},
      {"a.b.mdb", "*.mdb", true},
      {"shop1.mdb", "shop?.mdb", true},
      {"shop12.mdb", "shop?.mdb", false},
      {"x", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

class TerminalOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what an earlier one may have left under the same id.
    dir_ = fs::temp_directory_path() / ("terminal_dialogs_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* n : {"shop.mdb", "SHOP2.MDB", "notes.txt", "shop.mdb.bak"}) std::ofstream(dir_ / n) << "x";
    // Its name fits the mask, but a directory must not appear in the list.
    fs::create_directory(dir_ / "dir.mdb");
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process doesn't stay in one that is gone.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Fills both results on a cancel too, so callers can check that the name was left alone.
  bool Run(const std::string& input, bool interactive, std::string* out, std::string* name) {
    std::istringstream in(input);
    std::ostringstream o;
    TerminalDialogs t(in, o, interactive);
    TOpenDialog d(nullptr);
    d.SetFilter("Access File (mdb)|*.mdb");
    d.SetDefaultExt("mdb");
    d.SetFileName("*.mdb");
    d.SetTitle("Select File To Open");
    bool ok = t.ExecuteOpen(d);
    *out = o.str();
    *name = d.GetFileName();
    return ok;
  }
  fs::path old_, dir_;
};

TEST_F(TerminalOpenTest, ListsMatchingFilesAndTakesAName) {
  std::string out, name;
  // "shop" has no extension, so it becomes shop.mdb and is then completed with the working
  // directory. The absolute name further down already has one and is taken as typed.
  ASSERT_TRUE(Run("shop\n", true, &out, &name));
  EXPECT_EQ(out, "Select File To Open\n  SHOP2.MDB\n  shop.mdb\nFile name (empty to cancel): ");
  EXPECT_EQ(name, (dir_ / "shop.mdb").string());
  ASSERT_TRUE(Run("/abs/x.MDB\n", true, &out, &name));
  EXPECT_EQ(name, "/abs/x.MDB");
}

TEST_F(TerminalOpenTest, EmptyAnswerEndOfInputOrNoTerminalCancel) {
  struct Case {
    const char* input;
    bool interactive;
  };
  // The last row gives a usable answer, yet it counts as a cancel because the session isn't
  // interactive.
  const Case cases[] = {{"\n", true}, {"", true}, {"shop.mdb\n", false}};
  for (const Case& c : cases) {
    std::string out, name;
    EXPECT_FALSE(Run(c.input, c.interactive, &out, &name)) << c.input;
    EXPECT_EQ(name, "*.mdb");
  }
}

TEST(TerminalDialogsTest, MessageGoesToTheOutputWithItsCaption) {
  std::istringstream in;
  std::ostringstream out;
  TerminalDialogs t(in, out, false);
  // The input is empty and the session not interactive, so kModalOk comes back without an answer
  // having been read.
  EXPECT_EQ(t.ShowMessage({"one \r\ntwo", MsgDlgType::kError, kButtonOK, 0, "Error"}), kModalOk);
  // Each "\r\n" is written as "\n", while the blank before it stays.
  EXPECT_EQ(out.str(), "Error: one \ntwo\n");
}

}  // namespace
}  // namespace platform
