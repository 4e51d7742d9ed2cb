/*
 * Drives TkepUtility from choosing a database file, through validating its name, to running the
 * repair and compact operations, with dialogs, engine and cursor replaced by recording doubles. A
 * test first scripts the answers and engine handlers, since the call under test consumes them,
 * then runs a fresh component and checks what was recorded and what is left on disk. Taken
 * together, the cases show that Execute asks for a file only when the name is empty, validates the
 * name, runs repair before compact, and raises EAbort when validation or repair fails.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kepUtility/kep_test_support.h"
#include "platform/exception.h"

namespace kepUtility::testing {
namespace {

using platform::EAbort;

// ---- mdbMainFileOK / mdbTempFileOK ----

TEST_F(ComponentTest, ValidationTable) {
  // Where the file system distinguishes case these are three separate files, so refusing shop.MDB
  // and shop.Mdb is a verdict on the extension's case and not on a missing file.
  WriteFile(P("shop.mdb"), "x");
  WriteFile(P("shop.MDB"), "x");
  WriteFile(P("shop.Mdb"), "x");
  WriteFile(P("shop.mdb.bak"), "x");
  WriteFile(P("noext"), "x");
  // Both names end in .mdb and exist. The directory must be refused and the link accepted, so the
  // check has to follow links and then ask for a regular file.
  fs::create_directory(P("folder.mdb"));
  fs::create_symlink(P("shop.mdb"), P("link.mdb"));
  struct Case {
    std::string name;
    bool ok;
  };
  // The bare "shop.mdb" is resolved against the working directory, so that row needs the file to
  // be there.
  const Case cases[] = {
      {P("shop.mdb"), true},     {"shop.mdb", true},       {P("link.mdb"), true},  {"", false},
      {P("missing.mdb"), false}, {P("shop.MDB"), false},   {P("shop.Mdb"), false}, {P("shop.mdb.bak"), false},
      {P("noext"), false},       {P("folder.mdb"), false}, {"   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder keeps the messages of earlier rows, so each row compares with its own starting
    // count: the first refused row goes from 0 to 1, the next from 1 to 2.
    size_t before = dialogs_.Messages().size();
    TkepUtility k(nullptr);
    k.SetMDBFileName(c.name);
    EXPECT_EQ(k.mdbMainFileOK(), c.ok);
    EXPECT_EQ(k.MDBFileName(), c.name);
    // This is an ASSERT because back() below must not be called on an empty list.
    ASSERT_EQ(dialogs_.Messages().size(), before + (c.ok ? 0 : 1));
    if (!c.ok) {
      const platform::MessageRequest& m = dialogs_.Messages().back();
      EXPECT_EQ(m.text,
                "There is a problem with the datafile you want to repair/ compress. \r\n"
                "The problam may be an invalid file name, the file does not exist or it is not the right type!");
      EXPECT_EQ(m.type, platform::MsgDlgType::kError);
      EXPECT_EQ(m.buttons, platform::kButtonOK);
      EXPECT_EQ(m.help_context, 0);
      EXPECT_EQ(m.caption, "Error");
    }
  }
}

// Four options times three names, among them an empty one and a missing file: mdbTempFileOK looks
// at neither and, unlike mdbMainFileOK, shows no message.
TEST_F(ComponentTest, TemporaryFileCheckIsAlwaysTrue) {
  for (TkepUtility_Options o : {fkepCompact, fkepRepair, fkepRepairCompact, fkepCreateDataBase}) {
    for (const char* name : {"", "/x/missing.mdb", "shop.MDB"}) {
      TkepUtility k(nullptr);
      k.SetOptions(o);
      k.SetMDBFileName(name);
      EXPECT_TRUE(k.mdbTempFileOK());
    }
  }
  EXPECT_TRUE(dialogs_.Messages().empty());
}

// ---- SelectMDBFile ----

TEST_F(ComponentTest, SelectShowsTheDialogWithItsFourSettingsAndStoresTheChoice) {
  // This test creates no such file, and mdbMainFileOK would refuse the extension. Selecting still
  // succeeds, because SelectMDBFile only stores the answer and leaves validation to a later step.
  dialogs_.ConfirmWith(P("SHOP.MDB"));
  TkepUtility k(nullptr);
  EXPECT_TRUE(k.SelectMDBFile());
  EXPECT_EQ(k.MDBFileName(), P("SHOP.MDB"));
  ASSERT_EQ(dialogs_.OpenDialogs().size(), 1u);
  const platform::testing::ShownOpenDialog& d = dialogs_.OpenDialogs()[0];
  EXPECT_EQ(d.filter, "Access File (mdb)|*.mdb");
  EXPECT_EQ(d.default_ext, "mdb");
  EXPECT_EQ(d.file_name, "*.mdb");
  EXPECT_EQ(d.title, "Select File To Open");
  EXPECT_EQ(d.options, platform::kDefaultOpenOptions);
  // Without an owner nothing else would free the dialog, so SelectMDBFile must do it. The recorded
  // flag outlives the dialog and can be read after the call.
  EXPECT_FALSE(d.had_owner);
  EXPECT_TRUE(*d.destroyed);
  EXPECT_TRUE(dialogs_.Messages().empty());
}

TEST_F(ComponentTest, CancelKeepsTheEarlierName) {
  dialogs_.Cancel();
  TkepUtility k(nullptr);
  k.SetMDBFileName("/earlier.mdb");
  EXPECT_FALSE(k.SelectMDBFile());
  EXPECT_EQ(k.MDBFileName(), "/earlier.mdb");
  EXPECT_TRUE(*dialogs_.OpenDialogs()[0].destroyed);
}

TEST_F(ComponentTest, DialogIsDestroyedWhenShowingItRaises) {
  // The exception leaves from within the dialog's Execute, so the dialog is freed only if
  // SelectMDBFile also releases it during unwinding.
  dialogs_.Raise([] { throw std::runtime_error("no display"); });
  TkepUtility k(nullptr);
  EXPECT_THROW(k.SelectMDBFile(), std::runtime_error);
  ASSERT_EQ(dialogs_.OpenDialogs().size(), 1u);
  EXPECT_TRUE(*dialogs_.OpenDialogs()[0].destroyed);
  EXPECT_EQ(k.MDBFileName(), "");
}

// ---- Execute ----

enum class End { kTrue, kFalse, kAbort };

// A failing repair ends in EAbort and keeps compact from being called, while a failing compact
// only makes Execute return false. Either way shop.mdb keeps its content "db".
TEST_F(ComponentTest, RunTableForEveryOption) {
  struct Case {
    TkepUtility_Options options;
    bool repair_fails, compact_fails;
    std::vector<std::string> calls;
    End end;
    const char* content;  // of shop.mdb afterwards
  };
  const std::vector<std::string> none, repair{"RepairDataBase"}, compact{"CompactDataBase"},
      both{"RepairDataBase", "CompactDataBase"};
  const Case cases[] = {
      {fkepCompact, false, false, compact, End::kTrue, "compacted:db"},
      {fkepCompact, false, true, compact, End::kFalse, "db"},
      {fkepRepair, false, false, repair, End::kTrue, "db"},
      {fkepRepair, true, false, repair, End::kAbort, "db"},
      {fkepRepairCompact, false, false, both, End::kTrue, "compacted:db"},
      {fkepRepairCompact, false, true, both, End::kFalse, "db"},
      {fkepRepairCompact, true, false, repair, End::kAbort, "db"},
      {fkepCreateDataBase, false, false, none, End::kTrue, "db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TkepUtility_OptionsType().EnumName(c.options) + (c.repair_fails ? " repair fails" : "") +
                 (c.compact_fails ? " compact fails" : ""));
    // Builds a new engine for each row, so calls, counts and failure handlers of the row before
    // don't carry over.
    engine_.emplace();
    // The scripted compact reads its first argument and writes the marked text to its second. From
    // "db" it makes "compacted:db", so the final content of shop.mdb tells whether the result
    // ended up under the original name.
    engine_->On("CompactDataBase",
                [](const std::vector<std::string>& a) { WriteFile(a.at(1), "compacted:" + ReadFile(a.at(0))); });
    if (c.repair_fails) engine_->On("RepairDataBase", ScriptedEngine::RaiseOle(1, "DAO.DBEngine", "r"));
    // Registered after the succeeding handler of the same name, which it has to replace for the
    // row to fail.
    if (c.compact_fails) engine_->On("CompactDataBase", ScriptedEngine::RaiseOle(2, "DAO.DBEngine", "c"));
    WriteFile(P("shop.mdb"), "db");
    // One recorder per row, so the cursor counts below cover this run alone.
    platform::testing::RecordingCursor cursor;
    TkepUtility k(nullptr);
    k.SetOptions(c.options);
    k.SetMDBFileName(P("shop.mdb"));
    switch (c.end) {
      case End::kTrue:
        EXPECT_TRUE(k.Execute());
        break;
      case End::kFalse:
        EXPECT_FALSE(k.Execute());
        break;
      case End::kAbort:
        EXPECT_THROW(k.Execute(), EAbort);
        break;
    }
    EXPECT_EQ(engine_->CallNames(), c.calls);
    // Each operation has its own engine reference and its own cursor span.
    EXPECT_EQ(engine_->Created(), static_cast<int>(c.calls.size()));
    EXPECT_EQ(engine_->Live(), 0);
    // Two changes per operation: repair followed by compact records -17, 0, -17, 0. The count also
    // holds for the failing rows, so the cursor must be reset when an operation raises.
    EXPECT_EQ(cursor.Changes().size(), 2 * c.calls.size());
    for (size_t i = 0; i < cursor.Changes().size(); ++i) EXPECT_EQ(cursor.Changes()[i], i % 2 ? 0 : -17);
    EXPECT_EQ(ReadFile(P("shop.mdb")), c.content);
    EXPECT_EQ(k.MDBFileName(), P("shop.mdb"));
  }
  EXPECT_TRUE(dialogs_.OpenDialogs().empty());
  EXPECT_TRUE(dialogs_.Messages().empty());
}

TEST_F(ComponentTest, CancelledDialogAbortsSilentlyAndLeavesTheNameEmpty) {
  dialogs_.Cancel();
  TkepUtility k(nullptr);
  // A cancel ends the run before validation. Had the empty name reached mdbMainFileOK, a message
  // would have been recorded.
  EXPECT_THROW(k.Execute(), EAbort);
  EXPECT_EQ(k.MDBFileName(), "");
  EXPECT_TRUE(dialogs_.Messages().empty());
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(ComponentTest, AChosenFileIsKeptForTheNextRun) {
  WriteFile(P("shop.mdb"), "db");
  // One answer serves two runs, because the second Execute finds the stored name and skips the
  // dialog.
  dialogs_.ConfirmWith(P("shop.mdb"));
  TkepUtility k(nullptr);
  EXPECT_TRUE(k.Execute());
  EXPECT_TRUE(k.Execute());
  EXPECT_EQ(dialogs_.OpenDialogs().size(), 1u);
  EXPECT_EQ(engine_->CallNames(), (std::vector<std::string>{"CompactDataBase", "CompactDataBase"}));
  // Each run adds one prefix, so two of them show that the second run compacted the result of the
  // first. No option was set here, so compacting is what a new component does.
  EXPECT_EQ(ReadFile(P("shop.mdb")), "compacted:compacted:db");
}

TEST_F(ComponentTest, AMissingNamedFileShowsTheMessageWithoutADialog) {
  TkepUtility k(nullptr);
  k.SetMDBFileName(P("missing.mdb"));
  EXPECT_THROW(k.Execute(), EAbort);
  EXPECT_TRUE(dialogs_.OpenDialogs().empty());
  EXPECT_EQ(dialogs_.Messages().size(), 1u);
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(ComponentTest, ANameOfBlanksCountsAsSetAndIsValidatedWithoutADialog) {
  // Only the empty string asks for a file; blanks are a name like any other
  // (here one that names no file), so the dialog, which would pick a valid
  // database, is never shown.
  WriteFile(P("shop.mdb"), "db");
  dialogs_.ConfirmWith(P("shop.mdb"));
  TkepUtility k(nullptr);
  k.SetMDBFileName("   ");
  EXPECT_THROW(k.Execute(), EAbort);
  EXPECT_TRUE(dialogs_.OpenDialogs().empty());
  EXPECT_EQ(dialogs_.Messages().size(), 1u);
  EXPECT_EQ(k.MDBFileName(), "   ");
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(ComponentTest, AnUpperCaseExtensionIsRefusedOnEveryRunWithoutAskingAgain) {
  WriteFile(P("SHOP.MDB"), "db");
  dialogs_.ConfirmWith(P("SHOP.MDB"));
  TkepUtility k(nullptr);
  // The answer is stored before validation refuses it. The second run therefore starts with a
  // non-empty name, which gives one dialog but two messages.
  EXPECT_THROW(k.Execute(), EAbort);
  EXPECT_THROW(k.Execute(), EAbort);
  EXPECT_EQ(k.MDBFileName(), P("SHOP.MDB"));
  EXPECT_EQ(dialogs_.OpenDialogs().size(), 1u);
  EXPECT_EQ(dialogs_.Messages().size(), 2u);
  EXPECT_TRUE(engine_->Calls().empty());
  EXPECT_EQ(ReadFile(P("SHOP.MDB")), "db");
}

TEST_F(ComponentTest, CreateDataBaseWithAnInvalidFileShowsTheMessageAndAborts) {
  TkepUtility k(nullptr);
  // This option calls no engine operation, yet the file is validated first all the same.
  k.SetOptions(fkepCreateDataBase);
  k.SetMDBFileName(P("none.mdb"));
  EXPECT_THROW(k.Execute(), EAbort);
  EXPECT_EQ(dialogs_.Messages().size(), 1u);
}

TEST_F(ComponentTest, OtherExceptionsPassThroughExecuteUnchanged) {
  // A compact that fails with an OLE error turns into a false result. An exception of another type
  // must not be absorbed that way.
  engine_->On("CompactDataBase", ScriptedEngine::RaiseOther("disk on fire"));
  WriteFile(P("shop.mdb"), "db");
  TkepUtility k(nullptr);
  k.SetMDBFileName(P("shop.mdb"));
  try {
    k.Execute();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  // The cursor is back at 0 although the exception went straight through Execute.
  EXPECT_EQ(cursor_.Changes(), (std::vector<platform::TCursor>{-17, 0}));
  engine_.reset();  // no engine registered: the general error reaches the caller
  EXPECT_THROW(k.Execute(), platform::EOleSysError);
  EXPECT_EQ(ReadFile(P("shop.mdb")), "db");
}

}  // namespace
}  // namespace kepUtility::testing
