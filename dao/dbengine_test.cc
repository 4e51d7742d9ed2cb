// The "DAO.DBEngine" automation server, called the way the component calls
// it: created by ProgID, methods by name with positional string arguments.
#include "dao/dbengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "jet/read/database.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "platform/ole.h"
#include "platform/testing/recording_cursor.h"
#include "platform/variant.h"

namespace dao {
namespace {

namespace fs = std::filesystem;

using jet::testing::CorpusPath;
using jet::testing::ReadFileText;

class DBEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDBEngine();
    engine_ = platform::Variant(platform::CreateOleObject(kProgId));
  }
  void TearDown() override {
    engine_ = platform::Variant();
    platform::UnregisterOleClass(kProgId);
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Calls a method; returns the engine's exception, if any.
  std::optional<platform::EOleException> Call(const std::string& method, const std::vector<std::string>& args) {
    try {
      platform::CallMethod(engine_, method, args);
    } catch (const platform::EOleException& e) {
      return e;
    }
    return std::nullopt;
  }

  jet::testing::TempDir dir_{"dbengine_test"};
  platform::Variant engine_;
};

TEST_F(DBEngineTest, CompactDataBaseWritesTheCompactedCopy) {
  const std::string src = CorpusPath("generated/mixed-v2003.mdb");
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

// What reaches the screen: the stages in their order, and a fraction of
// the whole call that never goes back and ends at 1, for a compaction of
// a large corpus file and for a repair of a damaged one.
TEST_F(DBEngineTest, ProgressGoesThroughTheStagesAndOnlyUp) {
  const std::string bad = Path("bad.mdb");
  fs::copy_file(CorpusPath("jet3/mdbtestdata-nwind.mdb"), bad);
  fs::resize_file(bad, fs::file_size(bad) / 2);
  struct Case {
    const char* method;
    std::vector<std::string> args;
    std::vector<std::string> stages;  // in order, each at least once
  } cases[] = {
      {"CompactDataBase",
       {CorpusPath("generated/memo-ole-v2003.mdb"), Path("out.mdb")},
       {"reading", "copying", "writing", "verifying"}},
      {"RepairDataBase", {bad}, {"reading", "copying", "writing", "verifying", "replacing"}},
  };
  for (const Case& c : cases) {
    platform::testing::RecordingCursor cursor;
    EXPECT_FALSE(Call(c.method, c.args)) << c.method;
    std::vector<std::string> seen;
    double last = 0;
    uint64_t copied = 0;
    for (const platform::ProgressInfo& p : cursor.Progress()) {
      if (seen.empty() || seen.back() != p.stage) seen.push_back(p.stage);
      EXPECT_GE(p.fraction, last) << c.method << " " << p.stage << " " << p.done << "/" << p.total;
      EXPECT_LE(p.done, p.total);
      last = p.fraction;
      if (p.stage == "copying") copied = std::max<uint64_t>(copied, p.done);
    }
    EXPECT_EQ(seen, c.stages) << c.method;
    EXPECT_DOUBLE_EQ(last, 1.0) << c.method;
    EXPECT_GT(copied, 1u) << c.method;  // the copy reports as it goes, not only at its end
  }
}

TEST_F(DBEngineTest, EngineErrorsAreDaoStyleOleExceptions) {
  const std::string src = CorpusPath("jet3/jackcess-testV1997.mdb");
  std::ofstream(Path("exists.mdb")) << "x";
  std::ofstream(Path("text.mdb")) << std::string(9000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int32_t number;
    std::string message;
  } cases[] = {
      {"missing",
       {Path("none.mdb"), Path("o1.mdb")},
       kDaoFileNotFound,
       "Could not find file '" + Path("none.mdb") + "'."},
      {"foreign format",
       {Path("text.mdb"), Path("o2.mdb")},
       kDaoUnrecognizedFormat,
       "Unrecognized database format '" + Path("text.mdb") + "'."},
      {"destination exists", {src, Path("exists.mdb")}, kDaoAlreadyExists, "Database already exists."},
      {"password",
       {CorpusPath("jet4/mdbreader-V2000-with-password.mdb"), Path("o3.mdb")},
       kDaoInvalidPassword,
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
  EXPECT_EQ(ReadFileText(Path("exists.mdb")), "x");
  for (const char* out : {"o1.mdb", "o2.mdb", "o3.mdb"}) EXPECT_FALSE(fs::exists(Path(out))) << out;
}

TEST_F(DBEngineTest, RepairDataBaseRepairsAndLeavesSoundFilesAlone) {
  std::vector<jet::RepairReport> reports;
  EngineConfig config;
  config.on_repair = [&](const jet::RepairReport& r) { reports.push_back(r); };
  platform::Variant engine(platform::MakeDispatch<TDBEngine>(config));
  auto call = [&](const std::string& file) -> std::optional<platform::EOleException> {
    try {
      platform::CallMethod(engine, "RepairDataBase", {file});
    } catch (const platform::EOleException& e) {
      return e;
    }
    return std::nullopt;
  };
  const std::string good = Path("good.mdb");
  fs::copy_file(CorpusPath("jet4/jackcess-indexTestV2003.mdb"), good);
  const std::string before = ReadFileText(good);
  EXPECT_FALSE(call(good));
  EXPECT_EQ(ReadFileText(good), before);  // a sound database is left as it is
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].repaired);

  // Damage: cut the file short, so tables lose their pages. Repair keeps
  // what can be read, keeps the damaged original beside it, and the
  // result compacts (compaction is strict: it would refuse damage).
  const std::string bad = Path("bad.mdb");
  fs::copy_file(CorpusPath("jet3/mdbtestdata-nwind.mdb"), bad);
  fs::resize_file(bad, fs::file_size(bad) / 2);
  const std::string damaged = ReadFileText(bad);
  auto e = call(bad);
  EXPECT_FALSE(e) << e->what();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].repaired);
  EXPECT_FALSE(reports[1].lost.empty());
  EXPECT_EQ(ReadFileText(reports[1].damaged_copy), damaged);
  auto compacted = Call("CompactDataBase", {bad, Path("out.mdb")});
  EXPECT_FALSE(compacted) << compacted->what();
  EXPECT_TRUE(fs::exists(Path("out.mdb")));

  // Nothing to salvage: an engine error that says why, nothing changed.
  const std::string junk = Path("junk.mdb");
  { std::ofstream(junk) << std::string(8192, 'x'); }
  e = call(junk);
  ASSERT_TRUE(e);
  EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoUnrecognizedFormat) << e->what();
  EXPECT_EQ(ReadFileText(junk), std::string(8192, 'x'));
  EXPECT_EQ(reports.size(), 2u);
}

// A call with any arguments, strings and integers as variants; the
// engine's exception, if any.
std::optional<platform::EOleException> InvokeWith(const platform::Variant& engine, const std::string& method,
                                                  std::vector<platform::Variant> args) {
  try {
    platform::OleInvoke(engine, method, platform::DispatchKind::kMethod, std::move(args));
  } catch (const platform::EOleException& e) {
    return e;
  }
  return std::nullopt;
}

platform::Variant Text(const std::string& s) { return platform::Variant::FromUtf8(s); }
platform::Variant Number(int64_t n) { return platform::Variant(n); }
const platform::Variant kLeftOut;  // Unassigned: the argument's default

// The corpus file with a password that these tests use, and its password
// (as the corpus manifest gives it).
constexpr const char* kSecretFile = "jet4/real-aa5f561f-library-with-password.mdb";
constexpr const char* kSecret = "akshay";

// The header page: 2 KB in Jet 3 (version byte 0), 4 KB in Jet 4.
std::string Page0(const std::string& path) {
  const std::string all = ReadFileText(path);
  return all.substr(0, all.size() > 0x14 && all[0x14] == 0 ? 2048 : 4096);
}

TEST_F(DBEngineTest, CompactDataBaseTakesDaosOptionalArguments) {
  const std::string secret = CorpusPath(kSecretFile), jet4 = CorpusPath("jet4/mdbreader-V2000-no-password.mdb"),
                    jet3 = CorpusPath("jet3/jackcess-testV1997.mdb");
  const std::string pwd = std::string(";pwd=") + kSecret, general = ";LANGID=0x0409;CP=1252;COUNTRY=0";
  struct Case {
    const char* name;
    std::string source;
    std::vector<platform::Variant> more;  // after SrcName and DstName
    int32_t number;                       // 0: compacts
  };
  const Case cases[] = {
      {"no password", secret, {}, kDaoInvalidPassword},
      {"the password", secret, {kLeftOut, kLeftOut, Text(pwd)}, 0},
      {"key in capitals, database type first", secret, {Text(""), Number(0), Text("MS Access;PWD=akshay")}, 0},
      {"password in braces", secret, {kLeftOut, kLeftOut, Text(";pwd={akshay}")}, 0},
      {"a password in the wrong case", secret, {kLeftOut, kLeftOut, Text(";pwd=Akshay")}, kDaoInvalidPassword},
      {"a wrong password", secret, {kLeftOut, kLeftOut, Text(";pwd=wrong-secret")}, kDaoInvalidPassword},
      {"an empty password", secret, {kLeftOut, kLeftOut, Text(";pwd=")}, kDaoInvalidPassword},
      {"another key", secret, {kLeftOut, kLeftOut, Text(pwd + ";uid=admin")}, kDaoInvalidArgument},
      {"a part without '='", secret, {kLeftOut, kLeftOut, Text("wrong-secret")}, kDaoInvalidArgument},
      {"a key twice", secret, {kLeftOut, kLeftOut, Text(pwd + pwd)}, kDaoInvalidArgument},
      {"an open brace", secret, {kLeftOut, kLeftOut, Text(";pwd={wrong-secret")}, kDaoInvalidArgument},
      {"the source's locale", secret, {Text(general), kLeftOut, Text(pwd)}, 0},
      {"the source's locale, keeping the password", secret, {Text(general + pwd), kLeftOut, Text(pwd)}, 0},
      {"another sort order",
       secret,
       {Text(";LANGID=0x040A;CP=1252;COUNTRY=0"), kLeftOut, Text(pwd)},
       kDaoInvalidArgument},
      {"another code page",
       secret,
       {Text(";LANGID=0x0409;CP=1251;COUNTRY=0"), kLeftOut, Text(pwd)},
       kDaoInvalidArgument},
      {"a country", secret, {Text(";LANGID=0x0409;CP=1252;COUNTRY=7"), kLeftOut, Text(pwd)}, kDaoInvalidArgument},
      {"a locale that is no number", secret, {Text(";LANGID=general"), kLeftOut, Text(pwd)}, kDaoInvalidArgument},
      {"an unknown locale key", secret, {Text(";SORT=1"), kLeftOut, Text(pwd)}, kDaoInvalidArgument},
      {"a new password", secret, {Text(";pwd=wrong-secret"), kLeftOut, Text(pwd)}, kDaoInvalidArgument},
      {"removing the password", secret, {Text(";pwd="), kLeftOut, Text(pwd)}, kDaoInvalidArgument},
      {"a password for a database without one", jet4, {Text(";pwd=wrong-secret")}, kDaoInvalidArgument},
      {"a source password where there is none", jet4, {kLeftOut, kLeftOut, Text(";pwd=anything")}, 0},
      {"dbVersion40 for Jet 4", secret, {kLeftOut, Number(kDbVersion40), Text(pwd)}, 0},
      {"dbDecrypt", jet4, {kLeftOut, Number(kDbDecrypt)}, 0},
      {"dbDecrypt and dbVersion40", jet4, {kLeftOut, Number(kDbDecrypt | kDbVersion40)}, 0},
      {"dbVersion30 for Jet 3", jet3, {Text(general), Number(kDbVersion30)}, 0},
      {"dbVersion30 for Jet 4", jet4, {kLeftOut, Number(kDbVersion30)}, kDaoInvalidArgument},
      {"dbVersion120", jet4, {kLeftOut, Number(kDbVersion120)}, kDaoInvalidArgument},
      {"dbEncrypt", jet4, {kLeftOut, Number(kDbEncrypt)}, kDaoInvalidArgument},
      {"two versions", jet4, {kLeftOut, Number(kDbVersion30 | kDbVersion40)}, kDaoInvalidArgument},
      {"an unknown option", jet4, {kLeftOut, Number(1024)}, kDaoInvalidArgument},
      {"a negative option", jet4, {kLeftOut, Number(-1)}, kDaoInvalidArgument},
      {"a wrong option before a wrong password",
       secret,
       {kLeftOut, Number(kDbEncrypt), Text(";pwd=x")},
       kDaoInvalidArgument},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("out" + std::to_string(++n) + ".mdb");
    const std::string before = ReadFileText(c.source);
    std::vector<platform::Variant> args{Text(c.source), Text(out)};
    args.insert(args.end(), c.more.begin(), c.more.end());
    std::optional<platform::EOleException> e = InvokeWith(engine_, "CompactDataBase", args);
    EXPECT_EQ(ReadFileText(c.source), before);
    if (c.number == 0) {
      EXPECT_FALSE(e) << e->what();
      ASSERT_TRUE(fs::exists(out));
      // The copy has the source's header page, its masked password included.
      EXPECT_TRUE(Page0(out) == Page0(c.source));
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), DaoHResult(c.number)) << e->what();
    EXPECT_EQ(e->Source(), kProgId);
    const std::string message = e->what();
    if (c.number == kDaoInvalidPassword) {
      EXPECT_EQ(message, "Not a valid password.");
    } else {
      EXPECT_EQ(message.rfind("Invalid argument. (", 0), 0u) << message;
    }
    // No password, given or stored, is ever part of a message.
    EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-secret"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out));
  }
}

// dbVersion40 for a Jet 3 source converts it: the copy is a Jet 4 file
// that holds the same tables (jet/write/convert.h), the source untouched.
TEST_F(DBEngineTest, CompactDataBaseWithDbVersion40ConvertsAJet3Source) {
  const std::string jet3 = CorpusPath("jet3/jackcess-testV1997.mdb");
  const std::string before = ReadFileText(jet3);
  const std::string out = Path("converted.mdb");
  std::vector<platform::Variant> args{Text(jet3), Text(out), Text(";LANGID=0x0409;CP=1252;COUNTRY=0"),
                                      Number(kDbVersion40)};
  std::optional<platform::EOleException> e = InvokeWith(engine_, "CompactDataBase", args);
  ASSERT_FALSE(e) << e->what();
  EXPECT_EQ(ReadFileText(jet3), before);
  auto src = jet::Database::Open(jet::Env::Default(), jet3, {});
  auto dst = jet::Database::Open(jet::Env::Default(), out, {});
  EXPECT_EQ(dst->header().version, jet::JetVersion::kJet4);
  EXPECT_EQ(dst->Tables().size(), src->Tables().size());
  // dbVersion30 on the result is refused: a Jet 4 file is not made Jet 3.
  std::vector<platform::Variant> back{Text(out), Text(Path("back.mdb")), kLeftOut, Number(kDbVersion30)};
  e = InvokeWith(engine_, "CompactDataBase", back);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCode(), DaoHResult(kDaoInvalidArgument));
  EXPECT_FALSE(fs::exists(Path("back.mdb")));
}

TEST_F(DBEngineTest, ArgumentsOfTheWrongKindAreAutomationErrors) {
  const std::string src = CorpusPath("jet4/mdbreader-V2000-no-password.mdb");
  const std::vector<platform::Variant> wrong[] = {
      {Text(src), Text(Path("a.mdb")), Number(1)},
      {Text(src), Text(Path("b.mdb")), kLeftOut, Text("64")},
      {Text(src), Text(Path("c.mdb")), kLeftOut, kLeftOut, Number(0)},
      {Text(src), Text(Path("d.mdb")), kLeftOut, kLeftOut, kLeftOut, kLeftOut},
  };
  for (const auto& args : wrong)
    EXPECT_THROW(platform::OleInvoke(engine_, "CompactDataBase", platform::DispatchKind::kMethod, args),
                 platform::EOleSysError);
  EXPECT_THROW(platform::OleInvoke(engine_, "RepairDataBase", platform::DispatchKind::kMethod, {Text(src), Number(0)}),
               platform::EOleSysError);
  EXPECT_THROW(
      platform::OleInvoke(engine_, "RepairDataBase", platform::DispatchKind::kMethod, {Text(src), kLeftOut, kLeftOut}),
      platform::EOleSysError);
  for (const char* name : {"a.mdb", "b.mdb", "c.mdb", "d.mdb"}) EXPECT_FALSE(fs::exists(Path(name))) << name;
}

// Repair opens a database with a password only with it (its own second
// argument), verifies and rewrites it with it, and the result keeps it.
TEST_F(DBEngineTest, RepairDataBaseTakesTheSourcesConnectString) {
  std::vector<jet::RepairReport> reports;
  EngineConfig config;
  config.on_repair = [&](const jet::RepairReport& r) { reports.push_back(r); };
  platform::Variant engine(platform::MakeDispatch<TDBEngine>(config));
  const std::string good = Path("good.mdb");
  fs::copy_file(CorpusPath(kSecretFile), good);
  const std::string original = ReadFileText(good);
  for (const char* connect : {"", ";pwd=wrong-secret", ";pwd=Akshay"}) {
    auto e = InvokeWith(engine, "RepairDataBase", {Text(good), Text(connect)});
    ASSERT_TRUE(e) << connect;
    EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoInvalidPassword) << connect;
  }
  auto e = InvokeWith(engine, "RepairDataBase", {Text(good)});
  ASSERT_TRUE(e);
  EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoInvalidPassword);
  EXPECT_TRUE(ReadFileText(good) == original);
  EXPECT_TRUE(reports.empty());

  // Damage: the file cut short. The repaired file has the original's
  // header page, and so its password.
  const std::string bad = Path("bad.mdb");
  fs::copy_file(CorpusPath(kSecretFile), bad);
  fs::resize_file(bad, fs::file_size(bad) / 2);
  const std::string damaged = ReadFileText(bad);
  e = InvokeWith(engine, "RepairDataBase", {Text(bad), Text(";pwd=wrong-secret")});
  ASSERT_TRUE(e);
  EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoInvalidPassword);
  EXPECT_TRUE(ReadFileText(bad) == damaged);
  e = InvokeWith(engine, "RepairDataBase", {Text(bad), Text(std::string(";pwd=") + kSecret)});
  ASSERT_FALSE(e) << e->what();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].repaired);
  EXPECT_TRUE(ReadFileText(reports[0].damaged_copy) == damaged);
  EXPECT_TRUE(Page0(bad) == Page0(CorpusPath(kSecretFile)));
  EXPECT_THROW(jet::Database::Open(jet::Env::Default(), bad, {}), jet::Error);
  jet::OpenOptions with;
  with.password = kSecret;
  EXPECT_FALSE(jet::Database::Open(jet::Env::Default(), bad, with)->Tables().empty());
  // The repaired file compacts with its password, and only with it.
  e = InvokeWith(engine, "CompactDataBase", {Text(bad), Text(Path("out.mdb"))});
  ASSERT_TRUE(e);
  EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoInvalidPassword);
  e = InvokeWith(engine, "CompactDataBase",
                 {Text(bad), Text(Path("out.mdb")), kLeftOut, kLeftOut, Text(std::string(";pwd=") + kSecret)});
  EXPECT_FALSE(e) << e->what();
  EXPECT_TRUE(Page0(Path("out.mdb")) == Page0(bad));
}

// The running engine of a RunningEngineScope gives the component's plain
// calls the connect string; while it lives the lookup finds it, and after
// it nothing is running.
TEST_F(DBEngineTest, RunningEngineScopeGivesPlainCallsTheConnectString) {
  const std::string src = CorpusPath(kSecretFile);
  EXPECT_THROW(platform::GetActiveOleObject(kProgId), platform::EOleSysError);
  {
    RunningEngineScope scope(SourceConnect(kSecret));
    platform::Variant running(platform::GetActiveOleObject(kProgId));
    EXPECT_FALSE(InvokeWith(running, "CompactDataBase", {Text(src), Text(Path("a.mdb"))}));
    EXPECT_TRUE(Page0(Path("a.mdb")) == Page0(src));
    // A connect string the caller gives is the one used.
    auto e = InvokeWith(running, "CompactDataBase",
                        {Text(src), Text(Path("b.mdb")), kLeftOut, kLeftOut, Text(";pwd=wrong-secret")});
    ASSERT_TRUE(e);
    EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoInvalidPassword);
    // Unassigned stands for a connect string left out.
    EXPECT_FALSE(
        InvokeWith(running, "CompactDataBase", {Text(src), Text(Path("c.mdb")), kLeftOut, kLeftOut, kLeftOut}));
    const std::string copy = Path("copy.mdb");
    fs::copy_file(src, copy);
    EXPECT_FALSE(InvokeWith(running, "RepairDataBase", {Text(copy)}));
    // Repair reclaims the page the file leaks (a warning check says repair
    // fixes), and the password stays.
    EXPECT_TRUE(Page0(copy) == Page0(src));
    // A call with too few arguments stays wrong.
    EXPECT_THROW(platform::CallMethod(running, "CompactDataBase", {src}), platform::EOleSysError);
    EXPECT_THROW(platform::CallMethod(running, "Compact", {src, Path("d.mdb")}), platform::EOleSysError);
  }
  EXPECT_THROW(platform::GetActiveOleObject(kProgId), platform::EOleSysError);
  // The class itself still takes no password from anywhere.
  auto e = InvokeWith(engine_, "CompactDataBase", {Text(src), Text(Path("e.mdb"))});
  ASSERT_TRUE(e);
  EXPECT_EQ(DaoNumber(e->ErrorCode()), kDaoInvalidPassword);
}

TEST(ConnectStrings, ThePasswordComesBackAsItWent) {
  for (const std::string pw : {"akshay", "a;b", "{x}", "}", "semi;colon}}and{brace", " spaced ", "\xC3\xA9t\xC3\xA9"}) {
    std::string connect = SourceConnect(pw);
    EXPECT_EQ(ConnectPassword(connect), pw) << connect;
    EXPECT_EQ(ConnectPassword("MS Access" + connect), pw) << connect;
  }
  EXPECT_EQ(ConnectPassword(""), std::nullopt);
  EXPECT_EQ(ConnectPassword(";pwd="), std::nullopt);
  EXPECT_EQ(ConnectPassword("pwd=x"), "x");
  for (const char* bad : {";pwd={x", ";pwd={x}y", ";uid=a", "x", ";pwd=a;pwd=a", "Access;pwd=x"}) {
    try {
      ConnectPassword(bad);
      ADD_FAILURE() << bad;
    } catch (const platform::EOleException& e) {
      EXPECT_EQ(DaoNumber(e.ErrorCode()), kDaoInvalidArgument) << bad;
    }
  }
  std::string secret = "top secret";
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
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
  // The numbers are the ones a DAO caller tests for, spelled out so that a
  // change to a constant or to the mapping shows here.
  const struct {
    ErrorCode code;
    int32_t dao;
  } cases[] = {
      {ErrorCode::kFileNotFound, 3024},    {ErrorCode::kUnrecognizedFormat, 3343},
      {ErrorCode::kAlreadyExists, 3204},   {ErrorCode::kInvalidPassword, 3031},
      {ErrorCode::kEncoded, 3343},         {ErrorCode::kInUse, 3045},
      {ErrorCode::kDiskFull, 3026},        {ErrorCode::kWriteFailed, 3040},
      {ErrorCode::kReadFailed, 3040},      {ErrorCode::kNeedsRepair, 3049},
      {ErrorCode::kCorrupt, 3049},         {ErrorCode::kVerifyFailed, 3000},
      {ErrorCode::kInvalidArgument, 3001}, {ErrorCode::kInternal, 3000},
      {ErrorCode::kCancelled, 3059},
  };
  for (const auto& c : cases) EXPECT_EQ(DaoErrorFor(c.code), c.dao) << jet::ErrorCodeName(c.code);
  platform::EOleException full = ToOleException(jet::Error(ErrorCode::kDiskFull, "cannot write 'x': No space"));
  EXPECT_EQ(std::string(full.what()).rfind("Not enough space on disk.", 0), 0u);
}

}  // namespace
}  // namespace dao
