// Conversion of Jet 3 databases into the 2000 format (Jet 4) through the
// engine's API: what the result holds, that a Jet 4 source is compacted as
// before, faults injected through the file interface at every stage (the
// work file's and the destination's), a value altered in the work file
// (caught by the comparison with the source), the password, and refusals.
// Every corpus file is compared with the independent readers by
// convert_e2e.py.
#include "jet/write/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jet/base/error.h"
#include "jet/format/data_page.h"
#include "jet/format/header.h"
#include "jet/format/row.h"
#include "jet/keys/table_keys.h"
#include "jet/read/database.h"
#include "jet/testing/fault_env.h"
#include "jet/testing/files.h"
#include "jet/testing/shared.h"
#include "jet/verify/verify.h"

namespace jet {
namespace {

namespace fs = std::filesystem;

using testing::CorpusPath;
using testing::FaultEnv;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

CompactOptions ToJet4(Env* env = nullptr) {
  CompactOptions o;
  o.env = env;
  o.target = TargetFormat::kJet4;
  return o;
}

Error ConvertError(const std::string& src, const std::string& dst, const CompactOptions& o) {
  try {
    CompactDatabase(src, dst, o);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "the conversion of " << src << " succeeded";
  return Error(ErrorCode::kInternal, "succeeded");
}

const char kJet3File[] = "jet3/jackcess-testV1997.mdb";

// ---------------------------------------------------------------------------
// The result

TEST(Convert, AJet3FileBecomesAJet4FileWithTheSameTablesKeysAndProperties) {
  TempDir tmp;
  const std::string src = CorpusPath(kJet3File);
  const Bytes before = ReadFileBytes(src);
  CompactResult r = CompactDatabase(src, tmp / "out.mdb", ToJet4());
  EXPECT_EQ(ReadFileBytes(src), before);
  EXPECT_GT(r.rows, 0u);

  auto s = Database::Open(Env::Default(), src, {});
  auto d = Database::Open(Env::Default(), tmp / "out.mdb", {});
  ASSERT_EQ(d->header().version, JetVersion::kJet4);
  EXPECT_EQ(d->header().code_page, s->header().code_page);
  EXPECT_EQ(d->header().sort_order, 0x0409);
  ASSERT_EQ(d->Tables().size(), s->Tables().size());
  for (const CatalogEntry& e : s->Tables()) {
    SCOPED_TRACE(e.name);
    const CatalogEntry* de = d->FindTable(e.name);
    ASSERT_NE(de, nullptr);
    const TableDef& st = s->GetTableDef(e.tdef_page());
    const TableDef& dt = d->GetTableDef(de->tdef_page());
    for (const ColumnDef& c : st.columns) {
      const ColumnDef* dc = dt.FindColumn(c.name);
      ASSERT_NE(dc, nullptr) << c.name;
      EXPECT_EQ(dc->type, c.type);
      // Text lengths are bytes of UTF-16 in Jet 4, and the column may
      // hold compressed text.
      if (c.type == kTypeText) {
        EXPECT_EQ(dc->length, c.length * 2);
        EXPECT_EQ(dc->ext_flags & 0x01, 0x01);
      }
    }
    for (const RealIndexDef& ri : dt.real_indexes) EXPECT_EQ(ri.flags & 0x80, 0x80);
    EXPECT_EQ(dt.logical_indexes.size(), st.logical_indexes.size());
    // Every entry of every index is the key its row encodes to.
    for (const IndexKeyCheck& k : CheckTableIndexKeys(*d, dt)) {
      EXPECT_TRUE(k.ok()) << k.unsupported << (k.differences.empty() ? "" : k.differences[0]);
      EXPECT_EQ(k.stored, k.expected);
    }
  }
  // The Jet 4 catalog's column, and the property blobs in their Jet 4 form.
  const TableDef& queries = d->GetTableDef(d->FindTable("MSysQueries")->tdef_page());
  ASSERT_NE(queries.FindColumn("LvExtra"), nullptr);
  EXPECT_EQ(queries.FindColumn("LvExtra")->type, kTypeLong);
  const TableDef& catalog = d->GetTableDef(kCatalogPage);
  std::vector<const ColumnDef*> cols = catalog.ColumnsByNumber();
  size_t lvprop = cols.size();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i]->name == "LvProp") lvprop = i;
  ASSERT_LT(lvprop, cols.size());
  size_t blobs = 0;
  TableScanner scan(*d, catalog);
  for (RowRecord rec; scan.Next(&rec);) {
    std::vector<Value> v = d->DecodeRow(catalog, rec.bytes);
    if (v[lvprop].null) continue;
    ++blobs;
    ASSERT_GE(v[lvprop].bytes.size(), 4u);
    EXPECT_EQ(std::memcmp(v[lvprop].bytes.data(), "MR2", 4), 0);
  }
  EXPECT_GT(blobs, 0u);
  VerifyReport report = VerifyDatabase(Env::Default(), tmp / "out.mdb");
  EXPECT_TRUE(report.clean());

  // The same file every time; a plain compaction of it gains nothing.
  CompactDatabase(src, tmp / "again.mdb", ToJet4());
  EXPECT_EQ(ReadFileBytes(tmp / "again.mdb"), ReadFileBytes(tmp / "out.mdb"));
  CompactDatabase(tmp / "out.mdb", tmp / "plain.mdb");
  EXPECT_EQ(ReadFileBytes(tmp / "plain.mdb"), ReadFileBytes(tmp / "out.mdb"));
}

TEST(Convert, AJet4SourceIsCompactedAsBefore) {
  TempDir tmp;
  const std::string src = CorpusPath("jet4/jackcess-testV2000.mdb");
  CompactDatabase(src, tmp / "plain.mdb");
  CompactDatabase(src, tmp / "target.mdb", ToJet4());
  EXPECT_EQ(ReadFileBytes(tmp / "target.mdb"), ReadFileBytes(tmp / "plain.mdb"));
}

TEST(Convert, AccessObjectsAreNamed) {
  auto db = Database::Open(Env::Default(), CorpusPath("jet3/mdbtestdata-nwind.mdb"), {});
  std::vector<std::string> kept = AccessObjectsKept(*db);
  auto has = [&](const std::string& s) { return std::find(kept.begin(), kept.end(), s) != kept.end(); };
  EXPECT_TRUE(has("form \"Customers\""));
  EXPECT_TRUE(has("report \"Catalog\""));
  EXPECT_TRUE(has("module \"Utility Functions\""));
  EXPECT_TRUE(has("macro \"Sample Autokeys\""));
  EXPECT_FALSE(has("report \"Customers\""));
  auto jet4 = Database::Open(Env::Default(), CorpusPath("jet4/jackcess-testV2000.mdb"), {});
  EXPECT_TRUE(AccessObjectsKept(*jet4).empty());
}

// ---------------------------------------------------------------------------
// Faults

enum class Stage { kCreate, kWrite, kSync, kClose, kReadBack, kAlterWorkValue };

// In the work file's image: the first row of the table with the Byte
// column "C" (Table1 of the test file) gets another value there. The
// column is in no index, so the work file stays sound and the compactor
// copies the value faithfully: only the comparison with the source can
// tell.
bool AlterByteColumn(Bytes* image) {
  const Format& f = FormatFor(JetVersion::kJet4);
  for (size_t at = f.page_size; at + f.page_size <= image->size(); at += f.page_size) {
    ByteSpan page(image->data() + at, f.page_size);
    if (page[0] != kPageData) continue;
    DataPage dp = ParseDataPage(f, page);
    if (dp.owner < 2 || dp.owner == kLvalOwner || dp.slots.empty()) continue;
    size_t tdef_at = size_t{dp.owner} * f.page_size;
    if (tdef_at + f.page_size > image->size() || (*image)[tdef_at] != kPageTableDef) continue;
    TableDef def =
        DecodeTableDef(f, Bytes(image->begin() + tdef_at, image->begin() + tdef_at + f.page_size), dp.owner, 1252);
    const ColumnDef* c = def.FindColumn("C");
    if (!c || c->type != kTypeByte || !c->fixed()) continue;
    (*image)[at + dp.slots[0].start + 2 + c->fixed_offset] ^= 0x5A;
    return true;
  }
  return false;
}

// Fails the chosen operation: the `at`-th one, for writes over both files
// (the work file is written in one call, then the compactor's runs of
// pages), for reads the openings of the result.
void InjectFault(FaultEnv* env, Stage stage, int at, ErrorCode code) {
  switch (stage) {
    case Stage::kCreate:
      env->Fail(FaultEnv::kCreate, at, code);
      break;
    case Stage::kWrite:
      env->Fail(FaultEnv::kWrite, at, code);
      break;
    case Stage::kSync:
      env->Fail(FaultEnv::kSync, at, code);
      break;
    case Stage::kClose:
      env->Fail(FaultEnv::kClose, at, code);
      break;
    case Stage::kReadBack:
      env->Fail(FaultEnv::kOpen, at, code);
      break;
    case Stage::kAlterWorkValue:
      env->EditWrites([](const FaultEnv::Write& w, Bytes* data) {
        return w.path.ends_with(".jet4-work") && AlterByteColumn(data);
      });
      break;
  }
}

struct FaultCase {
  const char* name;
  Stage stage;
  int at;  // which call; for writes and reads -1: the last, -2: the one halfway
  ErrorCode injected;
  ErrorCode expected;
};

class ConvertFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ConvertFault, LeavesTheSourceUnchangedAndNothingBesideIt) {
  const FaultCase& c = GetParam();
  TempDir tmp;
  const std::string src = CorpusPath(kJet3File);
  const Bytes before = ReadFileBytes(src);
  int at = c.at;
  if (at < 0) {
    FaultEnv probe;
    probe.CountOpensOf("out.mdb");
    CompactDatabase(src, tmp / "out.mdb", ToJet4(&probe));
    ASSERT_GT(probe.calls(FaultEnv::kWrite), 2);
    const int calls = probe.calls(c.stage == Stage::kReadBack ? FaultEnv::kOpen : FaultEnv::kWrite);
    at = c.at == -2 ? (calls + 1) / 2 : calls;
    fs::remove(tmp / "out.mdb");
  }
  FaultEnv env;
  env.CountOpensOf("out.mdb");
  InjectFault(&env, c.stage, at, c.injected);
  Error e = ConvertError(src, tmp / "out.mdb", ToJet4(&env));
  EXPECT_EQ(e.code(), c.expected) << e.what();
  if (c.stage == Stage::kAlterWorkValue) {
    EXPECT_TRUE(env.edited());
    EXPECT_NE(std::string(e.what()).find("does not match its source"), std::string::npos) << e.what();
  }
  EXPECT_EQ(tmp.entries(), 0u);  // neither the destination nor the work file
  EXPECT_EQ(ReadFileBytes(src), before);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ConvertFault,
    ::testing::Values(
        FaultCase{"WorkFileCreateFails", Stage::kCreate, 1, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"WorkFileWriteDiskFull", Stage::kWrite, 1, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"WorkFileCloseFails", Stage::kClose, 1, ErrorCode::kWriteFailed, ErrorCode::kWriteFailed},
        FaultCase{"DestinationCreateFails", Stage::kCreate, 2, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"DestinationFirstWriteFails", Stage::kWrite, 2, ErrorCode::kWriteFailed, ErrorCode::kWriteFailed},
        FaultCase{"DestinationMiddleWriteDiskFull", Stage::kWrite, -2, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"DestinationLastWriteDiskFull", Stage::kWrite, -1, ErrorCode::kDiskFull, ErrorCode::kDiskFull},
        FaultCase{"DestinationFlushFails", Stage::kSync, 1, ErrorCode::kWriteFailed, ErrorCode::kWriteFailed},
        FaultCase{"DestinationReadBackFails", Stage::kReadBack, 1, ErrorCode::kReadFailed, ErrorCode::kReadFailed},
        // The last opening of the result is the comparison with the source.
        FaultCase{"ComparisonReadFails", Stage::kReadBack, -1, ErrorCode::kReadFailed, ErrorCode::kReadFailed},
        FaultCase{"AValueAlteredInTheWorkFile", Stage::kAlterWorkValue, 0, ErrorCode::kInternal,
                  ErrorCode::kVerifyFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Convert, AWorkFileInTheWayIsLeftAlone) {
  TempDir tmp;
  const std::string work = ConversionWorkFile(tmp / "out.mdb");
  WriteFileBytes(work, Bytes{1, 2, 3});
  Error e = ConvertError(CorpusPath(kJet3File), tmp / "out.mdb", ToJet4());
  EXPECT_EQ(e.code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(ReadFileBytes(work), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
}

// ---------------------------------------------------------------------------
// Page 0: the password, the sort order

// A copy of the Jet 3 test file with page 0's unmasked bytes changed.
std::string PatchedJet3(const TempDir& tmp, size_t offset, const Bytes& bytes) {
  Bytes file = ReadFileBytes(CorpusPath(kJet3File));
  const uint8_t key[4] = {0xC7, 0xDA, 0x39, 0x6B};
  const size_t mask_length = FormatFor(JetVersion::kJet3).header_mask_length;
  Rc4Apply(ByteSpan(key, 4), file.data() + 0x18, mask_length);
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  Rc4Apply(ByteSpan(key, 4), file.data() + 0x18, mask_length);
  const std::string path = tmp / "source.mdb";
  WriteFileBytes(path, file);
  return path;
}

TEST(Convert, ThePasswordIsCarriedOver) {
  TempDir tmp;
  const std::string src = PatchedJet3(tmp, 0x42, Bytes{'s', 'e', 'c', 'r', 0xE9, 't'});  // "secrét" in 1252
  OpenOptions with;
  with.password = "secr\xC3\xA9t";
  ASSERT_NO_THROW(Database::Open(Env::Default(), src, with));  // the Jet 3 file has it
  EXPECT_EQ(ConvertError(src, tmp / "out.mdb", ToJet4()).code(), ErrorCode::kInvalidPassword);
  EXPECT_FALSE(fs::exists(tmp / "out.mdb"));
  CompactOptions o = ToJet4();
  o.password = with.password;
  CompactDatabase(src, tmp / "out.mdb", o);
  auto d = Database::Open(Env::Default(), tmp / "out.mdb", with);
  EXPECT_EQ(d->header().version, JetVersion::kJet4);
  EXPECT_TRUE(d->header().has_password);
  OpenOptions wrong;
  wrong.password = "secret";
  for (const OpenOptions& o2 : {OpenOptions{}, wrong}) {
    try {
      Database::Open(Env::Default(), tmp / "out.mdb", o2);
      ADD_FAILURE() << "opened without the password";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalidPassword);
    }
  }
}

TEST(Convert, ASortOrderWithoutJet4KeysIsRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  const std::string src = PatchedJet3(tmp, 0x3A, Bytes{0x0A, 0x04});  // Spanish, 0x040A
  const Bytes before = ReadFileBytes(src);
  Error e = ConvertError(src, tmp / "out.mdb", ToJet4());
  EXPECT_EQ(e.code(), ErrorCode::kInvalidArgument);
  EXPECT_NE(std::string(e.what()).find("sort order (LCID 0x040A)"), std::string::npos) << e.what();
  EXPECT_EQ(ReadFileBytes(src), before);
  EXPECT_EQ(tmp.entries(), 1u);  // the source alone
}

// A byte that the code page leaves undefined (0x81 in 1252) in a text
// value that no index holds (MSysQueries.Name1): the file is sound, but the
// character cannot be carried over as what it was, so it is refused, named.
TEST(Convert, TextTheCodePageDoesNotDefineIsRefusedAndNamed) {
  TempDir tmp;
  const std::string original = CorpusPath("jet3/mdbtestdata-nwind.mdb");
  Bytes file = ReadFileBytes(original);
  {
    auto db = Database::Open(Env::Default(), original, {});
    const TableDef& def = db->GetTableDef(db->FindTable("MSysQueries")->tdef_page());
    const ColumnDef* name1 = def.FindColumn("Name1");
    ASSERT_NE(name1, nullptr);
    TableScanner scan(*db, def);
    bool patched = false;
    for (RowRecord rec; !patched && scan.Next(&rec);) {
      RowLayout layout;
      FieldBytes field;
      std::string error;
      ASSERT_TRUE(ParseRowLayout(db->format(), def, rec.bytes, &layout, &error)) << error;
      ASSERT_TRUE(LocateField(db->format(), *name1, layout, rec.bytes, &field, &error)) << error;
      if (!field.present || field.bytes.size() < 2) continue;
      auto at = std::search(file.begin(), file.end(), rec.bytes.begin(), rec.bytes.end());
      ASSERT_NE(at, file.end());
      at[field.bytes.data() - rec.bytes.data()] = 0x81;
      patched = true;
    }
    ASSERT_TRUE(patched);
  }
  const std::string src = tmp / "source.mdb";
  WriteFileBytes(src, file);
  ASSERT_TRUE(VerifyDatabase(Env::Default(), src).clean());
  Error e = ConvertError(src, tmp / "out.mdb", ToJet4());
  EXPECT_EQ(e.code(), ErrorCode::kInvalidArgument);
  const std::string message = e.what();
  EXPECT_NE(message.find("table \"MSysQueries\""), std::string::npos) << message;
  EXPECT_NE(message.find("column \"Name1\""), std::string::npos) << message;
  EXPECT_NE(message.find("code page does not define"), std::string::npos) << message;
  EXPECT_EQ(tmp.entries(), 1u);
}

}  // namespace
}  // namespace jet
