// compact, repair and repair-compact of .accdb files through the engine's
// own path (the real engine, as the command registers it), on copies of
// corpus files: the result replaces the file with
// its permissions, a left temporary file and an encrypted file are refused
// with nothing changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/command_testing.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "jet/read/database.h"
#include "jet/testing/files.h"
#include "jet/verify/verify.h"

namespace mdbcare::cli {
namespace {

namespace fs = std::filesystem;

using jet::testing::ReadFileText;

// Each test works in a temporary directory of its own, because gtest builds a new fixture object
// per test. Within one test, every Copy lands on the same name, shop.accdb.
class AceCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterEngines(); }
  // A copy of the corpus's ace/ file `name` as shop.accdb.
  fs::path Copy(const std::string& name) { return tmp_.CopyFromCorpus("ace/" + name, "shop.accdb"); }
  // Keeps the output of the latest run only, so a test must look at out_ and err_ before it runs
  // the next command.
  int Run(int (*cmd)(const std::vector<std::string>&), const std::vector<std::string>& args) {
    testing::CapturedRun r = testing::RunCaptured(cmd, args);
    out_ = r.out;
    err_ = r.err;
    return r.rc;
  }

  // Must stay declared before dir_, which is initialised from it; members are built in the order
  // of their declaration.
  jet::testing::TempDir tmp_{"cli_ace"};
  fs::path dir_ = tmp_.path();
  std::string out_, err_;
};

TEST_F(AceCommandTest, CompactReplacesTheFileKeepingItsPermissionsAndAttachments) {
  fs::path db = Copy("mdbreader-v2016-attachments.accdb");
  // A mode that differs from the common default of 0644, so a replacement that kept its own mode
  // instead of the database's would fail the comparison below.
  ASSERT_EQ(chmod(db.c_str(), 0640), 0);
  const auto before = fs::file_size(db);
  ASSERT_EQ(Run(&RunCompactCommand, {db.string()}), kExitOk) << err_;
  EXPECT_EQ(out_.rfind(db.string() + ": ", 0), 0u) << out_;
  EXPECT_NE(out_.find("verified"), std::string::npos) << out_;
  EXPECT_FALSE(fs::exists(dir_ / "kepTemp.accdb"));
  EXPECT_LT(fs::file_size(db), before);
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(jet::VerifyDatabase(jet::Env::Default(), db.string(), {}).clean());
  auto d = jet::Database::Open(jet::Env::Default(), db.string(), {});
  EXPECT_EQ(d->header().ace_version, 0x02);
  // The attachments' hidden table is still found through MSysComplexColumns:
  // its conceptual table id names Table1's new definition page.
  const jet::CatalogEntry* t = d->FindTable("Table1");
  const jet::CatalogEntry* cc = d->FindTable("MSysComplexColumns");
  ASSERT_TRUE(t && cc);
  const jet::TableDef& def = d->GetTableDef(cc->tdef_page());
  jet::TableScanner scan(*d, def);
  jet::RowRecord rec;
  bool found = false;
  // The decoded values are read by the same index as these columns, so cols[i] names the column
  // that row[i] belongs to.
  auto cols = def.ColumnsByNumber();
  while (scan.Next(&rec)) {
    std::vector<jet::Value> row = d->DecodeRow(def, rec.bytes, true);
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i]->name == "ConceptualTableID" && row[i].integer == static_cast<int64_t>(t->tdef_page())) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(AceCommandTest, ALeftTemporaryFileAndAnEncryptedFileAreRefusedUnchanged) {
  fs::path db = Copy("jackcess-testV2010.accdb");
  const std::string original = ReadFileText(db);
  // Occupies the name the compacted copy would be written to. The checks below show that the
  // leftover is neither overwritten nor deleted and that the database keeps its bytes.
  std::ofstream(dir_ / "kepTemp.accdb") << "left from before";
  EXPECT_EQ(Run(&RunCompactCommand, {db.string()}), kExitFailed);
  EXPECT_NE(err_.find("already exists"), std::string::npos) << err_;
  EXPECT_EQ(ReadFileText(dir_ / "kepTemp.accdb"), "left from before");
  EXPECT_EQ(ReadFileText(db), original);
  // Without this the encrypted file's run could fail because of the leftover, and the check that
  // no temporary file exists would fail too.
  fs::remove(dir_ / "kepTemp.accdb");

  db = Copy("mdbreader-office-agile-4.4-encrypted.accdb");
  const std::string encrypted = ReadFileText(db);
  // The bytes are compared after each command, so one that wrote to the file before refusing it
  // would be caught at once.
  for (auto cmd : {&RunCompactCommand, &RunRepairCommand, &RunRepairCompactCommand}) {
    EXPECT_EQ(Run(cmd, {db.string()}), kExitFailed);
    EXPECT_NE(err_.find("is encrypted with Office agile encryption (4.4); not supported."), std::string::npos) << err_;
    EXPECT_EQ(ReadFileText(db), encrypted);
    EXPECT_FALSE(fs::exists(dir_ / "kepTemp.accdb"));
  }
  // A missing file has an exit code different from that of a file the engine refused.
  EXPECT_EQ(Run(&RunCompactCommand, {(dir_ / "none.accdb").string()}), kExitCancelledOrInvalid);
}

TEST_F(AceCommandTest, RepairOfASoundFileChangesNothingAndRepairCompactCompacts) {
  fs::path db = Copy("real-57a7e745-northwind-2007.accdb");
  const std::string original = ReadFileText(db);
  ASSERT_EQ(Run(&RunRepairCommand, {db.string()}), kExitOk) << err_;
  EXPECT_NE(out_.find("nothing to repair"), std::string::npos) << out_;
  EXPECT_EQ(ReadFileText(db), original);
  ASSERT_EQ(Run(&RunRepairCompactCommand, {"--json", db.string()}), kExitOk) << err_;
  // The repair above left the file byte for byte the same, so original still gives the size before
  // compaction.
  EXPECT_LT(fs::file_size(db), original.size());
  EXPECT_TRUE(jet::VerifyDatabase(jet::Env::Default(), db.string(), {}).clean());
}

}  // namespace
}  // namespace mdbcare::cli
