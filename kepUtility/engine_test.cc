/*
 * Exercises the component against a scripted engine inside a scratch directory, checking returned
 * values, exceptions, recorded engine calls, cursor changes and files left on disk. The fixture
 * installs a CompactDataBase handler that writes a copy, and a test that needs other behaviour
 * scripts the engine again before calling the component. Engine lookup comes first, then the frame
 * that Repairmdb and Compactmdb share, then compaction, where the copy must take the database's
 * name. Expectations on call lists hold because a fresh fixture, and so a fresh engine, serves
 * each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kepUtility/kep_test_support.h"

namespace kepUtility::testing {
namespace {

using platform::EOleException;
using platform::EOleSysError;
using platform::VarType;

// ---- GetDAO_Object ----

TEST_F(ComponentTest, GetDAOObjectPrefersTheRunningEngine) {
  engine_->PutRunning();
  TkepUtility k(nullptr);
  platform::Variant v = k.GetDAO_Object();
  ASSERT_EQ(v.Type(), VarType::kDispatch);
  EXPECT_EQ(v.AsDispatch(), platform::GetActiveOleObject("DAO.DBEngine"));
  // Zero creations shows that GetDAO_Object never entered its catch block, where CreateOleObject
  // is tried after the lookup of a running engine fails.
  EXPECT_EQ(engine_->FactoryCreations(), 0);
}

TEST_F(ComponentTest, GetDAOObjectCreatesOneWhenNoneRuns) {
  TkepUtility k(nullptr);
  platform::Variant v = k.GetDAO_Object();
  ASSERT_EQ(v.Type(), VarType::kDispatch);
  EXPECT_EQ(engine_->FactoryCreations(), 1);
  EXPECT_EQ(engine_->Live(), 1);
  // The variant held the last reference, so clearing it destroys the engine although k is still
  // alive: the component keeps no reference of its own.
  v = platform::Variant::Unassigned();
  EXPECT_EQ(engine_->Live(), 0);
}

TEST_F(ComponentTest, GetDAOObjectGivesNullWhenCreationRaisesAnEngineError) {
  // With no engine running, the lookup fails first and creation is tried. The inner handler there
  // turns EOleException, and no other type, into Null.
  engine_->FailCreation([] { throw EOleException(-2147221164, "DAO.DBEngine", "cannot start"); });
  TkepUtility k(nullptr);
  platform::Variant v;
  EXPECT_NO_THROW(v = k.GetDAO_Object());
  EXPECT_TRUE(v.IsNull());
}

TEST_F(ComponentTest, GetDAOObjectPassesOtherCreationErrors) {
  engine_->FailCreation([] { throw EOleSysError(platform::kClassStringInvalid, "server cannot start"); });
  TkepUtility k(nullptr);
  EXPECT_THROW(k.GetDAO_Object(), EOleSysError);
  engine_.reset();  // nothing registered at all
  // EXPECT_THROW would check only the type. The explicit try also lets the error code be compared,
  // and FAIL catches a normal return.
  try {
    k.GetDAO_Object();
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), platform::kClassStringInvalid);
  }
}

// ---- the common frame of Repairmdb and Compactmdb ----

enum class Outcome { kTrue, kFalse, kThrowsSys, kThrowsVariant, kThrowsOther };

// One row of the frame test. The script prepares a fresh engine, and the same row then serves both
// operations, so a failing script has to cover both method names.
struct FrameCase {
  const char* what;
  std::function<void(ScriptedEngine&)> script;
  Outcome repair, compact;
};

TEST_F(ComponentTest, FrameSetsTheWaitCursorReleasesTheEngineAndResetsOnEveryPath) {
  const FrameCase cases[] = {
      {"engine succeeds", [](ScriptedEngine&) {}, Outcome::kTrue, Outcome::kTrue},
      {"engine reports an error",
       [](ScriptedEngine& e) {
         e.On("RepairDataBase", ScriptedEngine::RaiseOle(3049, "DAO.DBEngine", "damaged"));
         e.On("CompactDataBase", ScriptedEngine::RaiseOle(3049, "DAO.DBEngine", "damaged"));
       },
       Outcome::kFalse, Outcome::kFalse},
      {"engine raises a system error",
       [](ScriptedEngine& e) {
         e.On("RepairDataBase", ScriptedEngine::RaiseSys(platform::kTypeMismatch, "mismatch"));
         e.On("CompactDataBase", ScriptedEngine::RaiseSys(platform::kTypeMismatch, "mismatch"));
       },
       Outcome::kThrowsSys, Outcome::kThrowsSys},
      {"engine raises something else",
       [](ScriptedEngine& e) {
         e.On("RepairDataBase", ScriptedEngine::RaiseOther("boom"));
         e.On("CompactDataBase", ScriptedEngine::RaiseOther("boom"));
       },
       Outcome::kThrowsOther, Outcome::kThrowsOther},
      {"engine reference is Null",
       [](ScriptedEngine& e) { e.FailCreation([] { throw EOleException(1, "DAO.DBEngine", "no"); }); },
       Outcome::kThrowsVariant, Outcome::kThrowsVariant},
      {"GetDAO_Object raises",
       [](ScriptedEngine& e) { e.FailCreation([] { throw EOleSysError(platform::kClassStringInvalid, "x"); }); },
       Outcome::kThrowsSys, Outcome::kThrowsSys},
  };
  for (const FrameCase& c : cases) {
    // Each pass makes one call, so a failure in one operation cannot hide behind the other.
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (compact ? " (compact)" : " (repair)"));
      // Replaces the engine of the previous pass, so its handlers and live count do not carry
      // over. This also discards the fixture's CompactDataBase handler, which is why one is
      // installed again below.
      engine_.emplace();
      // Must write the destination: Compactmdb renames that file over the database afterwards, and
      // without it the success row would yield false. The row's script runs later so that its
      // failing handler takes precedence.
      engine_->On("CompactDataBase", [](const std::vector<std::string>& a) { WriteFile(a.at(1), "c"); });
      c.script(*engine_);
      WriteFile(P("shop.mdb"), "db");
      // A recorder for this pass alone, since the fixture's cursor_ would gather the changes of
      // earlier passes too.
      platform::testing::RecordingCursor cursor;
      TkepUtility k(nullptr);
      Outcome want = compact ? c.compact : c.repair;
      // Wrapped in a lambda so that the call happens inside the chosen EXPECT macro, which has to
      // be the one to see an exception.
      auto run = [&] { return compact ? k.Compactmdb(P("shop.mdb")) : k.Repairmdb(P("shop.mdb")); };
      switch (want) {
        case Outcome::kTrue:
          EXPECT_TRUE(run());
          break;
        case Outcome::kFalse:
          EXPECT_FALSE(run());
          break;
        case Outcome::kThrowsSys:
          EXPECT_THROW(run(), EOleSysError);
          break;
        // Creation failed with EOleException, so GetDAO_Object gave Null instead of raising. The
        // method call on Null then raises EVariantError, which the frame's EOleException handler
        // lets through.
        case Outcome::kThrowsVariant:
          EXPECT_THROW(run(), platform::EVariantError);
          break;
        case Outcome::kThrowsOther:
          EXPECT_THROW(run(), std::runtime_error);
          break;
      }
      // Holds for the throwing rows as well, because the frame builds its Cleanup object before
      // asking for the engine. Even when GetDAO_Object itself raises, unwinding runs the
      // destructor and sets the default cursor.
      EXPECT_EQ(cursor.Changes(), (std::vector<platform::TCursor>{-17, 0}));
      EXPECT_EQ(engine_->Live(), 0) << "engine not released";
    }
  }
}

TEST_F(ComponentTest, CursorGoesToTheDefaultNotBackToWhatItWas) {
  // Changes the cursor before the run, so restoring the old value would end the recorded list with
  // -11 instead of 0.
  platform::Screen().SetCursor(-11);
  TkepUtility k(nullptr);
  WriteFile(P("shop.mdb"), "db");
  EXPECT_TRUE(k.Repairmdb(P("shop.mdb")));
  EXPECT_EQ(platform::Screen().Cursor(), platform::kDefaultCursor);
  EXPECT_EQ(cursor_.Changes(), (std::vector<platform::TCursor>{-11, -17, 0}));
}

// Sees, at each cursor change, how many engine objects are alive: the frame
// obtains the engine after the wait cursor is up and releases it before the
// default cursor comes back.
class LiveEnginesAtEachCursor : public platform::CursorDisplay {
 public:
  explicit LiveEnginesAtEachCursor(const ScriptedEngine& engine) : engine_(engine) {}
  void CursorChanged(platform::TCursor cursor) override { seen.emplace_back(cursor, engine_.Live()); }
  // Compaction reports its replacing stage here; it is ignored so that seen holds cursor changes
  // alone.
  void Progress(const platform::ProgressInfo&) override {}
  std::vector<std::pair<platform::TCursor, int>> seen;

 private:
  // Not owned: the engine must outlive the time this display is installed.
  const ScriptedEngine& engine_;
};

TEST_F(ComponentTest, TheEngineIsReleasedBeforeTheCursorGoesBackToTheDefault) {
  using Seen = std::vector<std::pair<platform::TCursor, int>>;
  for (bool fails : {false, true}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "repair") + (fails ? ", engine raises" : ""));
      engine_.emplace();
      engine_->On("CompactDataBase", [](const std::vector<std::string>& a) { WriteFile(a.at(1), "c"); });
      if (fails) {
        engine_->On("RepairDataBase", ScriptedEngine::RaiseOther("boom"));
        engine_->On("CompactDataBase", ScriptedEngine::RaiseOther("boom"));
      }
      WriteFile(P("shop.mdb"), "db");
      auto display = std::make_shared<LiveEnginesAtEachCursor>(*engine_);
      auto previous = platform::Screen().SetDisplay(display);
      TkepUtility k(nullptr);
      // The scripted failure passes through the frame as a runtime_error. It is swallowed here so
      // that the recorded sequence can be checked on the failing path too.
      try {
        compact ? k.Compactmdb(P("shop.mdb")) : k.Repairmdb(P("shop.mdb"));
      } catch (const std::runtime_error&) {
      }
      // Puts the earlier display back before the next pass destroys the engine this one refers to.
      platform::Screen().SetDisplay(previous);
      // The first 0 means the cursor changed before the engine was obtained, the second that the
      // engine was gone before the reset. Swapping the two statements in Cleanup's destructor
      // would give 1 in the second pair.
      EXPECT_EQ(display->seen, (Seen{{platform::kDatabaseWaitCursor, 0}, {platform::kDefaultCursor, 0}}));
    }
  }
}

TEST_F(ComponentTest, RepairCallsTheEngineByNameWithTheFileAsAStringByReference) {
  TkepUtility k(nullptr);
  // A different name in the property shows that Repairmdb works on its argument and leaves the
  // property as it was.
  k.SetMDBFileName("/not/this/one.mdb");
  // No such file was written, yet the result is true: Repairmdb does no check of its own, as
  // validation belongs to Execute.
  EXPECT_TRUE(k.Repairmdb("data/shop.mdb"));
  ASSERT_EQ(engine_->Calls().size(), 1u);
  const platform::testing::DispatchCall& c = engine_->Calls()[0];
  EXPECT_EQ(c.name, "RepairDataBase");
  EXPECT_EQ(c.kind, platform::DispatchKind::kMethod);
  EXPECT_EQ(c.args, std::vector<std::string>{"data/shop.mdb"});
  EXPECT_EQ(c.arg_types, std::vector<VarType>{VarType::kStringRef});
  EXPECT_FALSE(c.result_requested);
  EXPECT_EQ(k.MDBFileName(), "/not/this/one.mdb");
}

TEST_F(ComponentTest, EngineProgressReachesTheCursorWhileTheWaitCursorIsSet) {
  engine_->On("CompactDataBase", [](const std::vector<std::string>& a) {
    platform::Screen().ReportProgress(1, 2, "Orders");
    platform::Screen().ReportProgress(2, 2, "Customers");
    WriteFile(a.at(1), "c");
  });
  WriteFile(P("shop.mdb"), "db");
  TkepUtility k(nullptr);
  EXPECT_TRUE(k.Compactmdb(P("shop.mdb")));
  // Two reports come from the handler and the third from Compactmdb, just before it replaces the
  // file. The assertion guards the indexing below.
  ASSERT_EQ(cursor_.Progress().size(), 3u);
  EXPECT_EQ(cursor_.Progress()[1].done, 2u);
  EXPECT_EQ(cursor_.Progress()[1].current, "Customers");
  // Then the copy takes the database's place: the last stage of the run.
  EXPECT_EQ(cursor_.Progress()[2].stage, "replacing");
  EXPECT_EQ(cursor_.Progress()[2].fraction, 1.0);
}

TEST_F(ComponentTest, EngineErrorIsKeptAsTheLastError) {
  engine_->On("RepairDataBase", ScriptedEngine::RaiseOle(3049, "DAO.DBEngine", "Cannot open database 'x'."));
  TkepUtility k(nullptr);
  EXPECT_FALSE(k.Repairmdb("x.mdb"));
  // The frame swallows the exception and returns only false, so this record is where the reason
  // survives. SetUp cleared it, so the value stems from this call.
  ASSERT_TRUE(platform::GetLastOleError().has_value());
  EXPECT_EQ(platform::GetLastOleError()->description, "Cannot open database 'x'.");
}

// ---- compaction ----

TEST(TemporaryNameTest, DirectoryPartThenKepTemp) {
  struct Case {
    const char* name;
    platform::PathRules rules;
    const char* temp;
  };
  const Case cases[] = {
      {"C:\\Data\\shop.mdb", platform::PathRules::kWindows, "C:\\Data\\kepTemp.mdb"},
      {"D:\\shop.mdb", platform::PathRules::kWindows, "D:\\kepTemp.mdb"},
      {"D:shop.mdb", platform::PathRules::kWindows, "D:kepTemp.mdb"},
      {"data\\shop.mdb", platform::PathRules::kWindows, "data\\kepTemp.mdb"},
      {"shop.mdb", platform::PathRules::kWindows, "kepTemp.mdb"},
      {"C:\\Data\\kepTemp.mdb", platform::PathRules::kWindows, "C:\\Data\\kepTemp.mdb"},
      {"/data/shop.mdb", platform::PathRules::kPosix, "/data/kepTemp.mdb"},
      {"data/shop.mdb", platform::PathRules::kPosix, "data/kepTemp.mdb"},
      {"shop.mdb", platform::PathRules::kPosix, "kepTemp.mdb"},
      {"/data/kepTemp.mdb", platform::PathRules::kPosix, "/data/kepTemp.mdb"},
  };
  // The directory part keeps its separator and nothing is inserted: D:shop.mdb gives D: and then
  // D:kepTemp.mdb, still relative to the drive's current directory. A name already ending in
  // kepTemp.mdb maps to itself.
  for (const Case& c : cases) EXPECT_EQ(TemporaryFileName(c.name, c.rules), c.temp) << c.name;
  EXPECT_EQ(TemporaryFileName("/d/shop.mdb"), "/d/kepTemp.mdb");
}

TEST_F(ComponentTest, CompactionReplacesTheDatabaseInPlaceKeepingItsPermissions) {
  WriteFile(P("shop.mdb"), "db");
  // The copy is a new file, which under the common umask 022 would get 0644. A mode of 0604
  // therefore shows that the replacement carries over the database's permissions.
  ASSERT_EQ(chmod(P("shop.mdb").c_str(), 0604), 0);
  TkepUtility k(nullptr);
  EXPECT_TRUE(k.Compactmdb(P("shop.mdb")));
  EXPECT_EQ(engine_->CallNames(), std::vector<std::string>{"CompactDataBase"});
  EXPECT_EQ(engine_->Calls()[0].args, (std::vector<std::string>{P("shop.mdb"), P("kepTemp.mdb")}));
  EXPECT_EQ(engine_->Calls()[0].arg_types, (std::vector<VarType>{VarType::kStringRef, VarType::kStringRef}));
  EXPECT_EQ(ReadFile(P("shop.mdb")), "compacted:db");
  EXPECT_FALSE(fs::exists(P("kepTemp.mdb")));
  struct stat st;
  ASSERT_EQ(stat(P("shop.mdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(ComponentTest, RelativeNamesCompactThroughTheirOwnDirectory) {
  fs::create_directory(P("data"));
  WriteFile(P("data/shop.mdb"), "db");
  TkepUtility k(nullptr);
  EXPECT_TRUE(k.Compactmdb("data/shop.mdb"));
  // The temporary name stays beside the database, as a rename cannot cross file systems. SetUp
  // made the scratch directory current, so these relative names and the P() paths reach the same
  // files.
  EXPECT_EQ(engine_->Calls()[0].args, (std::vector<std::string>{"data/shop.mdb", "data/kepTemp.mdb"}));
  EXPECT_EQ(ReadFile(P("data/shop.mdb")), "compacted:db");
  WriteFile(P("bare.mdb"), "b");
  EXPECT_TRUE(k.Compactmdb("bare.mdb"));
  EXPECT_EQ(engine_->Calls()[1].args, (std::vector<std::string>{"bare.mdb", "kepTemp.mdb"}));
  EXPECT_EQ(ReadFile(P("bare.mdb")), "compacted:b");
}

TEST_F(ComponentTest, FailedCompactionLeavesTheDatabaseAndAnOldTemporaryFileAlone) {
  engine_->On("CompactDataBase", ScriptedEngine::RaiseOle(3356, "DAO.DBEngine", "in use"));
  WriteFile(P("shop.mdb"), "db");
  // The engine raises before Compactmdb reaches the replacement, so neither the rename nor the
  // removal of the copy runs, and a file from earlier must survive.
  WriteFile(P("kepTemp.mdb"), "left from before");
  TkepUtility k(nullptr);
  EXPECT_FALSE(k.Compactmdb(P("shop.mdb")));
  EXPECT_EQ(ReadFile(P("shop.mdb")), "db");
  EXPECT_EQ(ReadFile(P("kepTemp.mdb")), "left from before");
}

TEST_F(ComponentTest, ACopyThatCannotTakeTheDatabasesPlaceGivesFalse) {
  // The engine returns normally but leaves no copy: the sound form notices
  // and keeps the database.
  engine_->On("CompactDataBase", [](const std::vector<std::string>&) {});
  WriteFile(P("shop.mdb"), "db");
  TkepUtility k(nullptr);
  EXPECT_FALSE(k.Compactmdb(P("shop.mdb")));
  EXPECT_EQ(ReadFile(P("shop.mdb")), "db");
  ASSERT_TRUE(platform::GetLastOleError().has_value());
  // The engine raised nothing here, so Compactmdb fills in the last error itself, under its own
  // source name.
  EXPECT_EQ(platform::GetLastOleError()->source, "kepUtility");
  EXPECT_NE(platform::GetLastOleError()->description.find("kepTemp.mdb"), std::string::npos);
  EXPECT_EQ(cursor_.Changes(), (std::vector<platform::TCursor>{-17, 0}));
  EXPECT_EQ(engine_->Live(), 0);

  // The database's name is taken by a directory: the directory is
  // untouched, and the copy the engine made for this run is removed rather
  // than left to block the next run.
  engine_->On("CompactDataBase", [](const std::vector<std::string>& a) { WriteFile(a.at(1), "copy"); });
  // A file cannot be renamed over a directory, so this reaches the failure branch with a copy
  // really present.
  fs::create_directory(P("dir.mdb"));
  EXPECT_FALSE(k.Compactmdb(P("dir.mdb")));
  EXPECT_TRUE(fs::is_directory(P("dir.mdb")));
  EXPECT_FALSE(fs::exists(P("kepTemp.mdb")));
  EXPECT_NE(platform::GetLastOleError()->description.find("the copy was removed"), std::string::npos);
}

TEST_F(ComponentTest, ADatabaseNamedLikeTheTemporaryFileIsBothSourceAndDestination) {
  engine_->On("CompactDataBase", [](const std::vector<std::string>& a) {
    // TemporaryFileName returns the same path for this name, so the replacement is of a file by
    // itself and must count as success. Compactmdb compares the two names before deleting a copy,
    // since here the copy is the database.
    ASSERT_EQ(a.at(0), a.at(1));
    WriteFile(a.at(1), "compacted in place");
  });
  WriteFile(P("kepTemp.mdb"), "db");
  TkepUtility k(nullptr);
  EXPECT_TRUE(k.Compactmdb(P("kepTemp.mdb")));
  EXPECT_EQ(ReadFile(P("kepTemp.mdb")), "compacted in place");
}

}  // namespace
}  // namespace kepUtility::testing
