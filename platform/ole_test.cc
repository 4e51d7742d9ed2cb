/*
 * Exercises class creation, the running-object table, late-bound calls and the last error, mostly
 * against a ScriptedEngine that counts its objects, records calls and raises errors on demand.
 * Each engine is local to its test. The last error stays on the thread from one test to the next,
 * so the tests that check it clear it first.
 */
#include "platform/ole.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/scripted_engine.h"

namespace platform {
namespace {

using testing::ScriptedEngine;

// FAIL() returns from the test when nothing was raised; an exception of another type is not caught
// here and fails the test as well.
TEST(OleTest, UnregisteredProgIdAndMissingRunningObjectAreSystemErrors) {
  try {
    CreateOleObject("No.Such.Class");
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), kClassStringInvalid);
    EXPECT_NE(std::string(e.what()).find("No.Such.Class"), std::string::npos);
  }
  try {
    GetActiveOleObject("No.Such.Class");
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), kOperationUnavailable);
  }
}

TEST(OleTest, CreatesByProgIdAndFindsTheRunningObject) {
  ScriptedEngine engine("Test.Engine");
  DispatchRef a = CreateOleObject("test.engine");  // ProgIDs ignore case
  EXPECT_EQ(engine.Created(), 1);
  // Creating an object does not publish it as running.
  EXPECT_THROW(GetActiveOleObject("Test.Engine"), EOleSysError);
  engine.PutRunning();
  DispatchRef r1 = GetActiveOleObject("Test.Engine");
  DispatchRef r2 = GetActiveOleObject("Test.Engine");
  EXPECT_EQ(r1, r2);
  // One object from CreateOleObject and one from PutRunning; the two lookups created none.
  EXPECT_EQ(engine.Created(), 2);
  EXPECT_EQ(r1->RefCount(), 3);  // the table and the two references
  RevokeActiveObject("Test.Engine");
  // Revoking drops the table's reference only, 3 - 1 = 2, so callers that already hold the object
  // keep it.
  EXPECT_EQ(r1->RefCount(), 2);
}

TEST(OleTest, CallMethodPassesUtf16StringsByReferenceAsAMethodWithoutResult) {
  ScriptedEngine engine("Test.Engine");
  Variant obj(CreateOleObject("Test.Engine"));
  // The two escaped bytes are one accented letter in UTF-8. A conversion that widened byte by byte
  // would make two characters of it, and the comparison with `src` below would show that.
  std::string src = "/d/caf\xC3\xA9.mdb";
  CallMethod(obj, "CompactDataBase", {src, "/d/kepTemp.mdb"});
  ASSERT_EQ(engine.Calls().size(), 1u);
  const testing::DispatchCall& c = engine.Calls()[0];
  EXPECT_EQ(c.name, "CompactDataBase");
  EXPECT_EQ(c.kind, DispatchKind::kMethod);
  EXPECT_EQ(c.arg_types, (std::vector<VarType>{VarType::kStringRef, VarType::kStringRef}));
  EXPECT_EQ(c.args, (std::vector<std::string>{src, "/d/kepTemp.mdb"}));
  EXPECT_FALSE(c.result_requested);
}

TEST(OleTest, EngineErrorsAreRecordedAsTheThreadsLastError) {
  ScriptedEngine engine("Test.Engine");
  engine.On("RepairDataBase", ScriptedEngine::RaiseOle(3049, "DAO.DBEngine", "Cannot open database"));
  engine.On("Other", ScriptedEngine::RaiseSys(kTypeMismatch, "Type mismatch"));
  Variant obj(CreateOleObject("Test.Engine"));
  ClearLastOleError();
  // The system error comes first, while the record is empty, to show that it is raised without
  // being recorded.
  EXPECT_THROW(CallMethod(obj, "Other", {}), EOleSysError);
  EXPECT_FALSE(GetLastOleError().has_value());
  try {
    CallMethod(obj, "RepairDataBase", {"x.mdb"});
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.ErrorCode(), 3049);
    EXPECT_EQ(e.Source(), "DAO.DBEngine");
  }
  std::optional<OleErrorInfo> info = GetLastOleError();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, 3049);
  EXPECT_EQ(info->source, "DAO.DBEngine");
  EXPECT_EQ(info->description, "Cannot open database");
  // Per thread: another thread sees none.
  bool other_has = true;
  // The flag starts as true, so the check passes only if the thread really ran and found nothing;
  // join() makes the read after it well ordered.
  std::thread([&] { other_has = GetLastOleError().has_value(); }).join();
  EXPECT_FALSE(other_has);
  ClearLastOleError();
  EXPECT_FALSE(GetLastOleError().has_value());
}

TEST(OleTest, FactoryEngineErrorIsRecordedToo) {
  ScriptedEngine engine("Test.Engine");
  // The error arises before there is an object to call, so the record can only come from the catch
  // in CreateOleObject.
  engine.FailCreation([] { throw EOleException(-1, "Test.Engine", "licence expired"); });
  ClearLastOleError();
  EXPECT_THROW(CreateOleObject("Test.Engine"), EOleException);
  ASSERT_TRUE(GetLastOleError().has_value());
  EXPECT_EQ(GetLastOleError()->description, "licence expired");
}

TEST(OleTest, CallOnAVariantWithoutAnObjectIsAVariantError) {
  // Null, Unassigned, a plain value, and an empty reference, which has no object to call either.
  const Variant targets[] = {Variant::Null(), Variant(), Variant(true), Variant(DispatchRef())};
  for (const Variant& t : targets) {
    EXPECT_THROW(CallMethod(t, "RepairDataBase", {"x.mdb"}), EVariantError) << VarTypeName(t.Type());
  }
}

TEST(OleTest, StrictEngineRefusesUnknownNames) {
  ScriptedEngine engine("Test.Engine");
  engine.SetStrict(true);
  // Creation succeeds in strict mode; the refusal comes from the call, whose name was never
  // scripted.
  Variant obj(CreateOleObject("Test.Engine"));
  try {
    OleInvoke(obj, "Frobnicate", DispatchKind::kMethod, {});
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), kUnknownName);
  }
}

TEST(OleTest, ObjectsAreReleasedWithTheirLastReference) {
  ScriptedEngine engine("Test.Engine");
  {
    Variant v(CreateOleObject("Test.Engine"));
    EXPECT_EQ(engine.Live(), 1);
    // Assigning over the variant drops the only reference, so the live count falls to 0 before the
    // scope ends. Created() still gives 1 below, as it does not go down.
    v = Variant::Unassigned();
    EXPECT_EQ(engine.Live(), 0);
  }
  EXPECT_EQ(engine.Created(), 1);
}

}  // namespace
}  // namespace platform
