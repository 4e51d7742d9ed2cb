// The "DAO.DBEngine" automation server, called the way the component calls
// it: created by ProgID, methods by name with positional string arguments.
#include "dao/dbengine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "jet/database.h"
#include "platform/ole.h"
#include "platform/testing/recording_cursor.h"
#include "platform/variant.h"

namespace dao {
namespace {

namespace fs = std::filesystem;

std::string Corpus(const std::string& rel) {
  const char* d = std::getenv("MDBCARE_SHARED_DIR");
  return std::string(d ? d : "../shared") + "/corpus/" + rel;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DBEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dbengine_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    RegisterDBEngine();
    engine_ = platform::Variant(platform::CreateOleObject(kProgId));
  }
  void TearDown() override {
    engine_ = platform::Variant();
    platform::UnregisterOleClass(kProgId);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Calls a method; returns the engine's exception, if any.
  std::optional<platform::EOleException> Call(const std::string& method, const std::vector<std::string>& args) {
    try {
      platform::CallMethod(engine_, method, args);
    } catch (const platform::EOleException& e) {
      return e;
    }
    return std::nullopt;
  }

  std::string dir_;
  platform::Variant engine_;
};

TEST_F(DBEngineTest, CompactDataBaseWritesTheCompactedCopy) {
  const std::string src = Corpus("generated/mixed-v2003.mdb");
  platform::testing::RecordingCursor cursor;
  EXPECT_FALSE(Call("CompactDataBase", {src, Path("kepTemp.mdb")}));
  ASSERT_TRUE(fs::exists(Path("kepTemp.mdb")));
  EXPECT_LT(fs::file_size(Path("kepTemp.mdb")), fs::file_size(src));
  auto db = jet::Database::Open(jet::Env::Default(), Path("kepTemp.mdb"), {});
  EXPECT_NE(db->FindTable("Customers"), nullptr);
  // Progress went to the busy cursor, naming tables, never past its total.
  std::vector<platform::ProgressInfo> p = cursor.Progress();
  ASSERT_FALSE(p.empty());
  bool named = false;
  for (const auto& r : p) {
    EXPECT_LE(r.done, r.total);
    named |= r.current == "Customers";
  }
  EXPECT_TRUE(named);
  // Names are case-insensitive, as automation names are.
  EXPECT_FALSE(Call("compactdatabase", {src, Path("second.mdb")}));
  EXPECT_TRUE(fs::exists(Path("second.mdb")));
}

TEST_F(DBEngineTest, EngineErrorsAreDaoStyleOleExceptions) {
  const std::string src = Corpus("jet3/jackcess-testV1997.mdb");
  std::ofstream(Path("exists.mdb")) << "x";
  std::ofstream(Path("text.mdb")) << std::string(9000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int32_t number;
    std::string message;
  } cases[] = {
      {"missing", {Path("none.mdb"), Path("o1.mdb")}, kDaoFileNotFound,
       "Could not find file '" + Path("none.mdb") + "'."},
      {"foreign format", {Path("text.mdb"), Path("o2.mdb")}, kDaoUnrecognizedFormat,
       "Unrecognized database format '" + Path("text.mdb") + "'."},
      {"destination exists", {src, Path("exists.mdb")}, kDaoAlreadyExists, "Database already exists."},
      {"password", {Corpus("jet4/mdbreader-V2000-with-password.mdb"), Path("o3.mdb")}, kDaoInvalidPassword,
       "Not a valid password."},
      {"no such directory", {src, Path("nodir/o4.mdb")}, kDaoDiskError, ""},
  };
  for (const Case& c : cases) {
    platform::ClearLastOleError();
    auto e = Call("CompactDataBase", c.args);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->ErrorCode(), DaoHResult(c.number)) << c.name;
    EXPECT_EQ(DaoNumber(e->ErrorCode()), c.number) << c.name;
    EXPECT_EQ(e->Source(), "DAO.DBEngine") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(e->what()), c.message) << c.name;
    }
    auto last = platform::GetLastOleError();
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->description, e->what()) << c.name;
  }
  EXPECT_EQ(ReadAll(Path("exists.mdb")), "x");
  for (const char* out : {"o1.mdb", "o2.mdb", "o3.mdb"}) EXPECT_FALSE(fs::exists(Path(out))) << out;
}

TEST_F(DBEngineTest, RepairDataBaseRepairsAndLeavesSoundFilesAlone) {
  std::vector<jet::RepairReport> reports;
  platform::Variant engine(platform::MakeDispatch<TDBEngine>(
      EngineConfig{nullptr, nullptr, [&](const jet::RepairReport& r) { reports.push_back(r); }}));
  auto call = [&](const std::string& file) -> std::optional<platform::EOleException> {
    try {
      platform::CallMethod(engine, "RepairDataBase", {file});
    } catch (const platform::EOleException& e) {
      return e;
    }
    return std::nullopt;
  };
  const std::string good = Path("good.mdb");
  fs::copy_file(Corpus("jet4/jackcess-indexTestV2003.mdb"), good);
  const std::string before = ReadAll(good);
  EXPECT_FALSE(call(good));
  EXPECT_EQ(ReadAll(good), before);  // a sound database is left as it is
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].repaired);

  // Damage: cut the file short, so tables lose their pages. Repair keeps
  // what can be read, keeps the damaged original beside it, and the
  // result compacts (compaction is strict: it would refuse damage).
  const std::string bad = Path("bad.mdb");
  fs::copy_file(Corpus("jet3/mdbtestdata-nwind.mdb"), bad);
  fs::resize_file(bad, fs::file_size(bad) / 2);
  const std::string damaged = ReadAll(bad);
  auto e = call(bad);
  EXPECT_FALSE(e) << e->what();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].repaired);
  EXPECT_FALSE(reports[1].lost.empty());
  EXPECT_EQ(ReadAll(reports[1].damaged_copy), damaged);
  auto compacted = Call("CompactDataBase", {bad, Path("out.mdb")});
  EXPECT_FALSE(compacted) << compacted->what();
  EXPECT_TRUE(fs::exists(Path("out.mdb")));

  // Nothing to salvage: an engine error that says why, nothing changed.
  const std::string junk = Path("junk.mdb");
  { std::ofstream(junk) << std::string(8192, 'x'); }
  e = call(junk);
  ASSERT_TRUE(e);
  EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoUnrecognizedFormat) << e->what();
  EXPECT_EQ(ReadAll(junk), std::string(8192, 'x'));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(DBEngineTest, WrongCallsAreAutomationErrorsNotEngineErrors) {
  EXPECT_THROW(platform::CallMethod(engine_, "Compact", {"a", "b"}), platform::EOleSysError);
  EXPECT_THROW(platform::CallMethod(engine_, "CompactDataBase", {"only-one"}), platform::EOleSysError);
  EXPECT_THROW(platform::CallMethod(engine_, "RepairDataBase", {}), platform::EOleSysError);
  std::vector<platform::Variant> args{platform::Variant(int32_t{3})};
  EXPECT_THROW(platform::OleInvoke(engine_, "RepairDataBase", platform::DispatchKind::kMethod, args),
               platform::EOleSysError);
}

TEST(DaoErrors, EveryEngineCodeHasADaoNumber) {
  using jet::ErrorCode;
  for (ErrorCode c : {ErrorCode::kFileNotFound, ErrorCode::kUnrecognizedFormat, ErrorCode::kAlreadyExists,
                      ErrorCode::kInvalidPassword, ErrorCode::kEncoded, ErrorCode::kInUse, ErrorCode::kDiskFull,
                      ErrorCode::kWriteFailed, ErrorCode::kReadFailed, ErrorCode::kNeedsRepair,
                      ErrorCode::kCorrupt, ErrorCode::kVerifyFailed, ErrorCode::kInvalidArgument,
                      ErrorCode::kInternal}) {
    int32_t n = DaoErrorFor(c);
    EXPECT_GE(n, 3000) << jet::ErrorCodeName(c);
    EXPECT_LT(n, 3400) << jet::ErrorCodeName(c);
  }
  EXPECT_EQ(DaoErrorFor(ErrorCode::kInUse), kDaoFileInUse);
  platform::EOleException full = ToOleException(jet::Error(ErrorCode::kDiskFull, "cannot write 'x': No space"));
  EXPECT_EQ(std::string(full.what()).rfind("Not enough space on disk.", 0), 0u);
}

}  // namespace
}  // namespace dao
